/*
 * Checks the removal of secrets from log text, and the stricter form for reports, which also masks
 * addresses and host names. Redaction works in steps whose order shows in the results: values
 * after known keys, parts of URLs and random-looking tokens are replaced by placeholders, and the
 * report form then masks addresses and hosts in what remains. A quick pre-scan can spare a line
 * the full work, so the tests also hold it to the rule that a line it passes would not have
 * changed.
 */
#include "core/checks/redact.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace {

// Shared by the tables of this file; rows name their members because the three texts are easily
// swapped.
struct Case {
  std::string_view name, input, expected;
};

// Runs each row through both the redaction and the pre-scan. The check goes one way: the pre-scan
// may flag a line that redaction leaves alone, but must not pass one that it changes.
void expect_secrets_hidden(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact::redact_secrets(c.input), c.expected);
    // The pre-scan may let a line pass untouched only when redaction would not change it.
    if (!redact::may_hold_secret(c.input)) EXPECT_EQ(c.expected, c.input);
  }
}

// A key must begin at a word start and be followed by "=" or ":", with optional quotes and blanks
// between. Only the value is replaced; the key, separator and quotes stay, so the line remains
// readable.
TEST(Redact, HidesValuesAfterKeys) {
  // Some keys hide their value only under conditions. "id" needs a value that is long enough and
  // holds a digit: "42" and "abcdefgh" stay, "abc123" goes. "auth" and "encryption" keep values
  // that merely name a method, such as "noauth" or "none". "Authorization" takes two words, the
  // scheme and the credential, and leaves the third, "next". A quoted value ends at its closing
  // quote, not at an escaped one, and without a closing quote it runs to the end of the text.
  const Case cases[] = {
      {.name = "plain", .input = "password=x y", .expected = "password=<hidden> y"},
      {.name = "json keeps quotes", .input = R"({"password": "x"})", .expected = R"({"password": "<hidden>"})"},
      {.name = "spaced", .input = "password = x", .expected = "password = <hidden>"},
      {.name = "colon", .input = "Token: abc", .expected = "Token: <hidden>"},
      {.name = "ends in separator", .input = "password=", .expected = "password="},
      {.name = "no separator", .input = "token value", .expected = "token value"},
      {.name = "authorization hides scheme and credential",
       .input = "Authorization: Bearer t",
       .expected = "Authorization: <hidden>"},
      {.name = "authorization basic",
       .input = "authorization: Basic dXNlcjpw next",
       .expected = "authorization: <hidden> next"},
      {.name = "lone bearer", .input = "got Bearer abc", .expected = "got Bearer <hidden>"},
      {.name = "encryption none", .input = "encryption=none", .expected = "encryption=none"},
      {.name = "decryption NONE", .input = "decryption=NONE", .expected = "decryption=NONE"},
      {.name = "encryption other", .input = "encryption=aes-128-gcm", .expected = "encryption=<hidden>"},
      {.name = "auth noauth", .input = "auth=noauth", .expected = "auth=noauth"},
      {.name = "auth password", .input = "auth: Password", .expected = "auth: Password"},
      {.name = "auth other", .input = "auth=abc", .expected = "auth=<hidden>"},
      {.name = "short id", .input = "id=42", .expected = "id=42"},
      {.name = "id without digits", .input = "id=abcdefgh", .expected = "id=abcdefgh"},
      {.name = "id with digits", .input = "id=abc123", .expected = "id=<hidden>"},
      // The letter before "id" means this is no word start.
      {.name = "pid", .input = "pid=1234", .expected = "pid=1234"},
      {.name = "apikey has its own row", .input = "apikey=x", .expected = "apikey=<hidden>"},
      {.name = "keyword is not key", .input = "keyword: x", .expected = "keyword: x"},
      {.name = "secretkey after secret declines", .input = "SecretKey=abc", .expected = "SecretKey=<hidden>"},
      {.name = "underscore blocks word start", .input = "my_token=abc", .expected = "my_token=abc"},
      {.name = "value ends at ampersand", .input = "?sid=ab&x=1", .expected = "?sid=<hidden>&x=1"},
      {.name = "value ends at unicode space", .input = "pass=ab\u00a0cd", .expected = "pass=<hidden>\u00a0cd"},
      {.name = "escaped quote inside value", .input = R"("pass":"a\"b" ok)", .expected = R"("pass":"<hidden>" ok)"},
      {.name = "unterminated quote", .input = "secret='abc", .expected = "secret='<hidden>"},
      {.name = "single-quoted key", .input = "'pbk': 'xyz'", .expected = "'pbk': '<hidden>'"},
      {.name = "several keys",
       .input = "uuid=u1 short_id=ab key=k",
       .expected = "uuid=<hidden> short_id=<hidden> key=<hidden>"},
      {.name = "cyrillic around", .input = "пароль password=тайна конец", .expected = "пароль password=<hidden> конец"},
  };
  expect_secrets_hidden(cases);
}

TEST(Redact, HidesUrlUserInfoAndSubscriptionTokens) {
  const Case cases[] = {
      {.name = "user info keeps host and port",
       .input = "https://user:pw@h.example:8443/x",
       .expected = "https://<hidden>@h.example:8443/x"},
      {.name = "socks user info",
       .input = "via socks5://user:p@198.51.100.1:1080 ok",
       .expected = "via socks5://<hidden>@198.51.100.1:1080 ok"},
      {.name = "other scheme user info with slash",
       .input = "ss://YWVz/Ln@h.example:8388#n",
       .expected = "ss://<hidden>@h.example:8388#n"},
      {.name = "web user info cannot hold slash", .input = "https://a/b@c", .expected = "https://a/b@c"},
      {.name = "sub path", .input = "https://h.example/sub/abc123", .expected = "https://h.example/sub/<key>"},
      {.name = "subscription word any case",
       .input = "GET https://h.example/api/SUBS/a-b_c?x=1",
       .expected = "GET https://h.example/api/SUBS/<key>?x=1"},
      {.name = "long alphanumeric segment",
       .input = "https://h.example/abcdefghijklmnopqrst/x",
       .expected = "https://h.example/<key>/x"},
      {.name = "mixed case segment", .input = "http://h.example/AbcdefGhij", .expected = "http://h.example/<key>"},
      {.name = "lower-case word kept",
       .input = "https://h.example/abcdefghijkl",
       .expected = "https://h.example/abcdefghijkl"},
      {.name = "url in quotes",
       .input = R"("https://h.example/sub/tok")",
       .expected = R"("https://h.example/sub/<key>")"},
      {.name = "empty scheme", .input = "://u@h", .expected = "://<hidden>@h"},
      {.name = "two urls",
       .input = "http://a@h.example and ftp://b@f.example/x",
       .expected = "http://<hidden>@h.example and ftp://<hidden>@f.example/x"},
  };
  expect_secrets_hidden(cases);
}

TEST(Redact, MasksRandomLookingTokens) {
  // Key values go first, which is why a UUID after "uuid=" becomes <hidden> and not <uuid>. A
  // token is then tested whole, and only afterwards piece by piece between slashes: the path with
  // "profiles" has few digits and falls through to its pieces. Punctuation at the end, such as a
  // full stop, stays outside the token. Placeholders written by earlier steps must not be masked
  // again.
  const Case cases[] = {
      {.name = "bare uuid", .input = "node 123e4567-E89B-12d3-a456-426614174000 up", .expected = "node <uuid> up"},
      {.name = "uuid behind key is hidden first",
       .input = "uuid=123e4567-e89b-12d3-a456-426614174000",
       .expected = "uuid=<hidden>"},
      {.name = "uuid as path piece",
       .input = "profiles/abcdefab-cdef-ABCD-efab-cdefabcdefab/y.",
       .expected = "profiles/<uuid>/y."},
      // The whole token is tested before its pieces.
      {.name = "digit-rich path is one key", .input = "/x/123e4567-e89b-12d3-a456-426614174000", .expected = "<key>"},
      {.name = "jwt", .input = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.abc", .expected = "<key>"},
      {.name = "hex digest", .input = "sha1 da39a3ee5e6b4b0d3255bfef95601890afd80709.", .expected = "sha1 <key>."},
      {.name = "mixed case key", .input = "xK9mP2vL8qR4tN6w", .expected = "<key>"},
      {.name = "base64 with padding", .input = "k=ZmFrZUtleUZvclRlc3RzMTIzNDU2Nzg5MA==", .expected = "<key>"},
      {.name = "host name kept", .input = "www.example.com/a.b", .expected = "www.example.com/a.b"},
      {.name = "short token kept", .input = "abc123", .expected = "abc123"},
      {.name = "dotted with long random part",
       .input = "x.da39a3ee5e6b4b0d3255bfef95601890afd80709",
       .expected = "<key>"},
      {.name = "placeholders survive",
       .input = "password=abc https://u:p@h.example/",
       .expected = "password=<hidden> https://<hidden>@h.example/"},
  };
  expect_secrets_hidden(cases);
}

TEST(Redact, PreScanPassesOnlyTextsRedactionLeavesAlone) {
  using namespace std::string_literals;
  const struct {
    std::string_view name;
    // An owned string, because the literals with the "s" suffix are temporaries that a view would
    // outlive. The suffix also keeps the bytes after an embedded zero.
    std::string input;
    bool may_hold;
  } cases[] = {
      {"empty", "", false},
      {"engine line with ports and paths",
       "xray: 2026/12/14 10:00:01 [Info] [3412] proxy/vless/outbound: tunneling request to tcp:example.com:443", false},
      {"cyrillic", "Подписка обновлена: 42 локации, 3 пропущено", false},
      {"ping summary", "ping de-1 tcp 38 ms, nl-2 tcp 41 ms, fi-3 failed: timed out", false},
      {"key word without a separator", "token value", false},
      {"key inside a word", "pid=1234 my_token=abc keyword: x", false},
      {"host and file path", "www.example.com/a.b", false},
      {"odd bytes", "\xff\xfe\0 :="s, false},
      // Redaction keeps these values, but their keys are seen.
      {"kept value", "encryption=none", true},
      {"key value", "Password: x", true},
      {"bearer", "got bEarer abc", true},
      {"any url", "see http://h.example/", true},
      {"bare separator", "://", true},
      {"uuid", "node 123e4567-e89b-12d3-a456-426614174000 up", true},
      {"random piece of a path", "a/xK9mP2vL8qR4tN6w/", true},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the exact answer, not just the one-way rule, so a pre-scan that flags everything
    // would fail here.
    EXPECT_EQ(redact::may_hold_secret(c.input), c.may_hold);
    if (!c.may_hold) EXPECT_EQ(redact::redact_secrets(c.input), c.input);
  }
}

TEST(Redact, Helpers) {
  // The second argument is the byte offset where the value starts, and the result is its length in
  // bytes.
  EXPECT_EQ(redact::value_length("a=b c", 2), 1u);
  EXPECT_EQ(redact::value_length("a=b}", 2), 1u);
  // A start beyond the end gives 0 instead of reading out of range.
  EXPECT_EQ(redact::value_length("a=bc", 9), 0u);
  // The ideographic space U+3000 ends a value like an ordinary blank. The three Cyrillic letters
  // count as six bytes.
  EXPECT_EQ(redact::value_length("a=вал\u3000z", 2), std::string_view("вал").size());
  // The form is 8-4-4-4-12 hexadecimal digits in either letter case. The three texts below each
  // break it once: a digit short, a dash too many, and letters beyond "f".
  EXPECT_EQ(redact::mask_token("ABCDEFAB-cdef-abcd-efab-cdefabcdefab"), "<uuid>");
  EXPECT_EQ(redact::mask_token("abcdefab-cdef-abcd-efab-cdefabcdefa"), std::nullopt);
  EXPECT_EQ(redact::mask_token("abcdefab-cdef-abcd-efab-cdefabcdefab-"), std::nullopt);
  EXPECT_EQ(redact::mask_token("abcdefab-cdef-abcd-efab-cdefabcdefgh"), std::nullopt);
  EXPECT_FALSE(redact::looks_random("ABCDEFGHIJKLMNOP12"));  // only upper-case letters, few digits
  EXPECT_FALSE(redact::looks_random("eyJ.a.b"));             // too short for a web token
  EXPECT_FALSE(redact::looks_random("abcdefghijklmnopqrstuvwxyz123456.x"));
  // Sixteen characters with enough digits are sufficient; the line below is one character shorter
  // and is kept.
  EXPECT_TRUE(redact::looks_random("0123456789abcdef"));
  EXPECT_FALSE(redact::looks_random("0123456789abcde"));  // 15 characters
}

TEST(Redact, NeverFailsOnOddBytes) {
  using namespace std::string_literals;
  // These texts stop where a scanner would look one byte further: after a separator, an opening
  // quote, a backslash or the first byte of a UTF-8 sequence. Zero bytes inside a text must not
  // end it early.
  const std::string odd[] = {
      "\xff\xfe password=\xc3"s, "://"s,     "a://"s,     "password\""s, "authorization: abc "s, "\0key=\0x"s, "\\"s,
      "https://h/sub/"s,         "'id': '"s, "pass='a\\"s};
  // The results are discarded on purpose. The test asks only that both calls return for such
  // input, and the empty server name in the report call must do no harm either.
  for (const std::string& s : odd) {
    SCOPED_TRACE(s);
    (void)redact::redact_secrets(s);
    (void)redact::redact_report(s, std::vector<std::string>{""});
  }
}

TEST(RedactReport, MasksAddressesAndHosts) {
  // The position in this list becomes the number in the placeholder, so reordering the names
  // changes the expected texts.
  const std::vector<std::string> names{"", "srv.example.net", "203.0.113.9"};
  const Case cases[] = {
      {.name = "public ipv4 keeps port", .input = "dial 198.51.100.7:443 ok", .expected = "dial <ip>:443 ok"},
      {.name = "private ipv4",
       .input = "192.168.1.10 10.0.0.1 127.0.0.1",
       .expected = "192.168.1.10 10.0.0.1 127.0.0.1"},
      {.name = "shared range is public here", .input = "100.64.0.1", .expected = "<ip>"},
      {.name = "172.16/12 edge", .input = "172.31.0.1 172.32.0.1", .expected = "172.31.0.1 <ip>"},
      {.name = "global ipv6", .input = "to [2001:db8::1]:443", .expected = "to [<ip6>]:443"},
      {.name = "local ipv6", .input = "fe80::1 fd00::1 ::1 ::", .expected = "fe80::1 fd00::1 ::1 ::"},
      {.name = "mapped public", .input = "::ffff:203.0.113.7", .expected = "<ip>"},
      {.name = "mapped private", .input = "::ffff:10.1.2.3", .expected = "::ffff:10.1.2.3"},
      {.name = "clock time", .input = "at 10:20:30.123", .expected = "at 10:20:30.123"},
      // Positions count the empty name too.
      {.name = "server name any case", .input = "to SRV.Example.NET:443", .expected = "to <server-2>:443"},
      {.name = "public address wins over name", .input = "203.0.113.9", .expected = "<ip>"},
      {.name = "kept subdomain", .input = "api.github.com and dns.google", .expected = "api.github.com and dns.google"},
      {.name = "own domain", .input = "cdn-a.q58vpn.com", .expected = "cdn-a.q58vpn.com"},
      {.name = "look-alike is not kept", .input = "evilgithub.com", .expected = "<host>"},
      {.name = "ordinary host", .input = "mysite.org.", .expected = "<host>."},
      {.name = "file names",
       .input = "config.json xray.log xray.exe geoip.dat",
       .expected = "config.json xray.log xray.exe geoip.dat"},
      {.name = "host with path", .input = "h.example/path/x.txt", .expected = "<host>/path/x.txt"},
      {.name = "numeric last label", .input = "v1.2.3", .expected = "v1.2.3"},
      {.name = "secrets first",
       .input = "https://user:pw@203.0.113.5:8443/sub/abcdef",
       .expected = "https://<hidden>@<ip>:8443/sub/<key>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The report form does the secret redaction itself, so callers pass the raw text.
    EXPECT_EQ(redact::redact_report(c.input, names), c.expected);
  }
}

TEST(RedactReport, Helpers) {
  EXPECT_TRUE(redact::is_public_ipv4("8.8.8.8"));
  // The broadcast address is in no kept range, so it is masked like a public one.
  EXPECT_TRUE(redact::is_public_ipv4("255.255.255.255"));
  EXPECT_FALSE(redact::is_public_ipv4("0.0.0.0"));
  EXPECT_FALSE(redact::is_public_ipv4("169.254.1.1"));
  EXPECT_FALSE(redact::is_public_ipv4("08.8.8.8"));  // leading zero is no address
  EXPECT_FALSE(redact::is_public_ipv4("8.8.8"));
  EXPECT_TRUE(redact::is_kept_domain("yandex.ru"));
  // A bare top-level label is not enough to be kept.
  EXPECT_FALSE(redact::is_kept_domain("ru"));
  // At this level the brackets belong to the token and disappear with the address.
  EXPECT_EQ(redact::mask_ipv6_token("[2001:db8::2]"), "<ip6>");
  // Two groups without "::" do not form an IPv6 address, so the token is left alone.
  EXPECT_EQ(redact::mask_ipv6_token("2001:db8"), std::nullopt);
  // The names differ only in letter case, so the token matches both and the order has to decide.
  const std::vector<std::string> names{"a.example", "A.EXAMPLE"};
  EXPECT_EQ(redact::mask_host_token("a.Example", names), "<server-1>");  // first equal name counts
}

}  // namespace
