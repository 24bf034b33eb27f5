/*
 * Holds the URL parser to the behaviour of the URL standard, for web schemes as well as others
 * such as vless, ss and mailto. Accepted inputs are parsed and serialised again, which shows
 * normalising and percent-encoding in one string; refused inputs must give one exact error code.
 * The last test separates absent components from empty ones and calls the IPv6 normaliser
 * directly.
 */
#include "core/base/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Url, ParsesComponents) {
  // The scheme is lower-cased and the port read as a number, so 0443 is 443. Query and fragment
  // come without their '?' and '#', and the fragment stays percent-encoded: decoding it is left to
  // the caller.
  const auto u = url::parse("VLESS://id:pw@Host.Example:0443/a/b?type=ws&x=1#My%20name");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "vless");
  EXPECT_EQ(u->username, "id");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "Host.Example");  // an opaque host keeps its case
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "type=ws&x=1");
  EXPECT_EQ(u->fragment, "My%20name");
}

// Parsing and serialising together must give the normal form. The last '@' ends the user part and
// the first ':' in it starts the password, so a:b:c@h has the password b:c and its second colon is
// written as %3A.
TEST(Url, SerialisesAsTheStandardDoes) {
  struct Case {
    std::string_view name, input, href;
  };
  // In the embedded IPv4 case 10.0 becomes 0a00, written a00, and 0.1 becomes 1. In
  // 1:0:0:2:0:0:0:3 the run of three zeros is shortened, not the earlier run of two. For the dot
  // segments, '..' removes b and %2e%2E, which counts as '..' too, removes c, leaving /a/ with its
  // closing slash. Backslashes separate segments in the http case, so \c\.. cancels out there.
  const Case cases[] = {
      {.name = "plain", .input = "trojan://pw@h.example:443", .href = "trojan://pw@h.example:443"},
      {.name = "no port digits", .input = "trojan://pw@h.example:", .href = "trojan://pw@h.example"},
      {.name = "ipv6 compressed", .input = "ss://a@[2001:DB8:0:0:0:0:0:1]:8388", .href = "ss://a@[2001:db8::1]:8388"},
      {.name = "embedded ipv4", .input = "x://[::ffff:10.0.0.1]", .href = "x://[::ffff:a00:1]"},
      {.name = "first longest zero run", .input = "x://[1:0:0:2:0:0:0:3]", .href = "x://[1:0:0:2::3]"},
      {.name = "no compression of one zero", .input = "x://[1:0:2:3:4:5:6:7]", .href = "x://[1:0:2:3:4:5:6:7]"},
      {.name = "all zero", .input = "x://[::]", .href = "x://[::]"},
      {.name = "second @ belongs to user", .input = "x://a@b@h", .href = "x://a%40b@h"},
      {.name = "password colon kept once", .input = "x://a:b:c@h", .href = "x://a:b%3Ac@h"},
      {.name = "empty password dropped", .input = "x://a:@h", .href = "x://a@h"},
      {.name = "userinfo encoded", .input = "x://м й@h", .href = "x://%D0%BC%20%D0%B9@h"},
      {.name = "fragment encoded", .input = "x://h#My server`", .href = "x://h#My%20server%60"},
      {.name = "query keeps quote", .input = "x://h?a='b c'", .href = "x://h?a='b%20c'"},
      {.name = "dot segments", .input = "x://h/a/./b/../c/%2e%2E", .href = "x://h/a/"},
      {.name = "opaque path", .input = "mailto:me@example.com", .href = "mailto:me@example.com"},
      {.name = "path without authority", .input = "x:/a/b", .href = "x:/a/b"},
      {.name = "empty host allowed", .input = "x:///p", .href = "x:///p"},
      {.name = "tabs and newlines removed", .input = " \tx://h\n/p\r ", .href = "x://h/p"},
      {.name = "path runs between escapes", .input = "x://h/a b/c^d{e}?q#f", .href = "x://h/a%20b/c%5Ed%7Be%7D?q#f"},
      {.name = "web path split at backslashes", .input = "http://h\\a b\\c\\..\\d", .href = "http://h/a%20b/d"},
      {.name = "host percent-encoded controls",
       .input = "x://h\x01"
                "é",
       .href = "x://h%01%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = url::parse(c.input);
    // The message is built only when the check fails, so error() is read only when there is no
    // value.
    ASSERT_TRUE(u.has_value()) << url::describe(u.error());
    EXPECT_EQ(url::serialize(*u), c.href);
  }
}

TEST(Url, RefusesWithTheStandardErrors) {
  struct Case {
    std::string_view name, input;
    url::ParseError error;
  };
  // 65536 is one past the largest port. A scheme must start with a letter and may not hold '_', so
  // 1x and v_ss count as no scheme at all and the input is taken for a relative URL. SpecialScheme
  // is expected for file, though http parses in the test above.
  const Case cases[] = {
      {.name = "port too big", .input = "vless://u@h:65536", .error = url::ParseError::InvalidPort},
      {.name = "port not digits", .input = "vless://u@h:44a", .error = url::ParseError::InvalidPort},
      {.name = "port with sign", .input = "vless://u@h:+443", .error = url::ParseError::InvalidPort},
      {.name = "huge port", .input = "vless://u@h:99999999999999999999", .error = url::ParseError::InvalidPort},
      {.name = "unbracketed ipv6", .input = "vless://u@2001:db8::1:443", .error = url::ParseError::InvalidPort},
      {.name = "empty host after user", .input = "vless://u@", .error = url::ParseError::EmptyHost},
      {.name = "empty host before port", .input = "vless://u@:443", .error = url::ParseError::EmptyHost},
      {.name = "empty host no user", .input = "vless://:443", .error = url::ParseError::EmptyHost},
      {.name = "unclosed bracket", .input = "vless://u@[::1:443", .error = url::ParseError::InvalidIpv6Address},
      {.name = "bad ipv6", .input = "vless://u@[::g]:443", .error = url::ParseError::InvalidIpv6Address},
      {.name = "two compressions", .input = "x://[1::2::3]", .error = url::ParseError::InvalidIpv6Address},
      {.name = "ipv4 part leading zero", .input = "x://[::1.02.3.4]", .error = url::ParseError::InvalidIpv6Address},
      {.name = "nine pieces", .input = "x://[1:2:3:4:5:6:7:8:9]", .error = url::ParseError::InvalidIpv6Address},
      {.name = "empty brackets", .input = "x://[]", .error = url::ParseError::InvalidIpv6Address},
      {.name = "forbidden host char", .input = "x://a<b", .error = url::ParseError::InvalidDomainCharacter},
      {.name = "bracket inside host", .input = "x://a[::1]", .error = url::ParseError::InvalidDomainCharacter},
      {.name = "space in host", .input = "x://a b", .error = url::ParseError::InvalidDomainCharacter},
      {.name = "no scheme", .input = "//h/p", .error = url::ParseError::RelativeUrlWithoutBase},
      {.name = "digit first", .input = "1x://h", .error = url::ParseError::RelativeUrlWithoutBase},
      {.name = "bad scheme char", .input = "v_ss://h", .error = url::ParseError::RelativeUrlWithoutBase},
      {.name = "empty", .input = "", .error = url::ParseError::RelativeUrlWithoutBase},
      {.name = "file", .input = "file:///etc/hosts", .error = url::ParseError::SpecialScheme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = url::parse(c.input);
    // Stops the test here if the input was accepted, since error() may only be read when there is
    // no value.
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), c.error);
  }
}

// Compared in full, so any rewording of these messages has to be made here too.
TEST(Url, DescriptionsAreTheStandardTexts) {
  EXPECT_EQ(url::describe(url::ParseError::InvalidPort), "invalid port number");
  EXPECT_EQ(url::describe(url::ParseError::InvalidIpv6Address), "invalid IPv6 address");
  EXPECT_EQ(url::describe(url::ParseError::EmptyHost), "empty host");
  EXPECT_EQ(url::describe(url::ParseError::RelativeUrlWithoutBase), "relative URL without a base");
}

TEST(Url, PortAndHostEdges) {
  EXPECT_EQ(url::parse("x://h:0")->port, 0);
  EXPECT_EQ(url::parse("x://h:65535")->port, 65535);
  EXPECT_EQ(url::parse("x://h")->port, std::nullopt);
  EXPECT_EQ(url::parse("x:/p")->host, std::nullopt);
  EXPECT_EQ(url::parse("x://h")->query, std::nullopt);
  EXPECT_EQ(url::parse("x://h?")->query, "");
  EXPECT_EQ(url::parse("x://h?a#")->fragment, "");
  EXPECT_EQ(url::normalize_ipv6("0:0:0:0:0:0:0:1"), "::1");
  // The dotted part fills two of the eight pieces: 1.2 is 0x0102 and 3.4 is 0x0304, written
  // 102:304 without leading zeros. With the six pieces before it the address is complete.
  EXPECT_EQ(url::normalize_ipv6("1:2:3:4:5:6:1.2.3.4"), "1:2:3:4:5:6:102:304");
  // Two pieces without a "::" to fill the gap are not an address, so the result is none.
  EXPECT_EQ(url::normalize_ipv6("1:2"), std::nullopt);
}

}  // namespace
