/*
 * Checks that share links for VLESS, Trojan, VMess, Shadowsocks, Hysteria2 and WireGuard become
 * nodes with an Xray outbound, or refusals with a message, a display name and a code. Links that
 * should work go through parsed(), after which a test reads the outbound as a JSON tree or
 * compares it whole. Links that should fail sit in tables handed to expect_refusals(). Other tests
 * call the building blocks directly: the query map, the split without the URL parser, number and
 * reserved-byte reading, and display names. The last test runs the plaintext check on outbounds
 * written by hand.
 */
#include "core/import/links.hpp"

#include <gtest/gtest.h>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/model/outbound.hpp"

namespace {

using json::Value;

// Refusal expected from one link: message and name.
struct Refused {
  // These are views, so the text behind them must outlive the table. Links put together at run
  // time are kept in named strings for this reason.
  std::string_view name, link, message, refusal_name;
};

// Compares message and name but not the refusal code; tests that care about the code check it
// separately.
void expect_refusals(std::span<const Refused> cases) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const links::LinkResult r = links::parse_link(c.link);
    // An accepted link leaves this function, so the remaining rows are skipped, but the calling
    // test goes on. The outbound is read only when the check fails, which is exactly when r holds
    // a node.
    ASSERT_FALSE(r.has_value()) << r->outbound.text();
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().name, c.refusal_name);
  }
}

// On a refusal this records a failure and returns an empty node, so the calling test goes on to
// plain mismatches instead of reading a result that isn't there.
Node parsed(std::string_view link) {
  links::LinkResult r = links::parse_link(link);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(*r) : Node{};
}

// The base64 JSON is read as any JSON text from outside: one leading byte order mark is skipped,
// a repeated key keeps its last value; trailing text and broken UTF-8 are not JSON.
TEST(Links, VmessJsonReading) {
  // The node name shows which value of the repeated key was kept.
  EXPECT_EQ(
      parsed("vmess://77u/eyJwcyI6ImZpcnN0IiwiYWRkIjoiMjAzLjAuMTEzLjkiLCJwb3J0IjoiNDQzIiwiaWQiOiJ1MSIsInBzIjoibGFzdCJ9")
          .name,
      "last");
  // When the JSON can't be read, the fragment supplies the name in the refusal.
  const Refused refused[] = {
      {.name = "trailing text",
       .link = "vmess://eyJwcyI6IngiLCJhZGQiOiIyMDMuMC4xMTMuOSIsInBvcnQiOjQ0MywiaWQiOiJ1MSJ9IHRhaWw=#T",
       .message = "vmess: некорректный JSON",
       .refusal_name = "T"},
      {.name = "broken UTF-8",
       .link = "vmess://eyJwcyI6Iv8iLCJhZGQiOiIyMDMuMC4xMTMuOSIsInBvcnQiOjQ0MywiaWQiOiJ1MSJ9#T",
       .message = "vmess: некорректный JSON",
       .refusal_name = "T"},
  };
  expect_refusals(refused);
}

TEST(Links, PlaintextVlessOnlyToLocalTargets) {
  // No security parameter is given, so VLESS falls back to none, which is refused for a public
  // address.
  const auto refused = links::parse_link("vless://u@203.0.113.5:443");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "VLESS без TLS к публичному адресу: тип защиты none в Xray 26 не поддерживается");
  EXPECT_EQ(refused.error().code, RefusalCode::unsupported_option);
  // The name made from the link leaves out the user id, which is a credential.
  EXPECT_EQ(refused.error().name, "vless://203.0.113.5:443");

  // The same kind of link with a private address passes, still without TLS.
  const Node local = parsed("vless://u@10.0.0.5:443");
  const Value out = local.outbound.tree();
  EXPECT_EQ(out["streamSettings"], (Value{{"network", "raw"}, {"security", "none"}}));
  EXPECT_EQ(local.transport, "raw");
  EXPECT_EQ(local.security, "none");
  // Without a fragment the node is named after its address and port, with no scheme in front,
  // unlike the refusal name above.
  EXPECT_EQ(local.name, "10.0.0.5:443");
  // The link has no encryption parameter, yet "none" is written out. The users member is a list
  // holding one object, which explains the extra braces.
  EXPECT_EQ(out["settings"]["vnext"][0],
            (Value{{"address", "10.0.0.5"}, {"port", 443}, {"users", {{{"id", "u"}, {"encryption", "none"}}}}}));
}

TEST(Links, AcceptedPublicTargets) {
  struct Case {
    std::string_view name, link;
  };
  // Each row gets past the plaintext refusal in its own way. TLS, Reality with a key, VLESS
  // encryption and Trojan's default TLS protect the traffic. The unspecified addresses, private
  // ranges, the .lan suffix and a name without dots count as local; a private IPv4 address mapped
  // into IPv6 is judged by the IPv4 part. Port 1 is let through as a placeholder although its
  // address is public.
  const Case cases[] = {
      {.name = "tls", .link = "vless://u@203.0.113.5:443?security=tls"},
      {.name = "reality with key", .link = "vless://u@203.0.113.5:443?security=reality&pbk=KEY"},
      {.name = "vless encryption", .link = "vless://u@203.0.113.5:443?encryption=mlkem768x25519plus.native.0rtt.x"},
      {.name = "unspecified v4", .link = "vless://u@0.0.0.0:443"},
      {.name = "unspecified v6", .link = "vless://u@[::]:443"},
      {.name = "placeholder port", .link = "vless://u@203.0.113.5:1"},
      {.name = "trojan gets tls", .link = "trojan://pw@203.0.113.5:443"},
      {.name = "upper-case scheme", .link = "VLESS://u@10.0.0.5:443"},
      {.name = "lan name", .link = "vless://u@nas.lan:443"},
      {.name = "single label", .link = "vless://u@router:443"},
      {.name = "mapped private v6", .link = "vless://u@[::ffff:192.168.1.1]:443"},
      {.name = "unique local v6", .link = "vless://u@[fd00::1]:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(links::parse_link(c.link).has_value());
  }
}

TEST(Links, TrojanDefaultsToTls) {
  const Node n = parsed("trojan://pw@h.example:443");
  EXPECT_EQ(n.security, "tls");
  const Value out = n.outbound.tree();
  // With no sni, peer or host in the link, its own host name is the fallback for the server name.
  EXPECT_EQ(out["streamSettings"]["tlsSettings"], (Value{{"serverName", "h.example"}}));
  EXPECT_EQ(out["settings"]["servers"][0], (Value{{"address", "h.example"}, {"port", 443}, {"password", "pw"}}));
  EXPECT_EQ(out["protocol"], "trojan");
  EXPECT_FALSE(out.contains("tag"));
}

TEST(Links, VlessWithEverything) {
  // Covers several normalisations at once: an escaped @ and colon in the user part, a bracketed
  // IPv6 host in capitals, a slash before the query, and sni given twice.
  const Node n = parsed(
      "vless://id%40x:p%3Aw@[2001:DB8::1]:8443/?type=ws&security=tls&sni=s.example&flow=xtls-rprx-vision&path=%2Fws"
      "&host=cdn.example&sni=#%F0%9F%87%A9%F0%9F%87%AA%20Berlin%20x2");
  // The brackets are removed and the hexadecimal digits lower-cased.
  EXPECT_EQ(n.address, "2001:db8::1");
  EXPECT_EQ(n.port, 8443);
  // The fragment is taken apart: the leading flag gives the country, the trailing x2 the
  // multiplier, and only the text between them stays as the name.
  EXPECT_EQ(n.name, "Berlin");
  EXPECT_EQ(n.country, "de");
  EXPECT_EQ(n.multiplier, 2.0f);
  const Value out = n.outbound.tree();
  // Refers into out, which therefore has to stay alive as long as user is used.
  const Value& user = out["settings"]["vnext"][0]["users"][0];
  EXPECT_EQ(user["id"], "id@x:p:w");  // user name and password, both decoded
  EXPECT_EQ(user["flow"], "xtls-rprx-vision");
  // The later, empty sni counts as none, so the host parameter names the server.
  EXPECT_EQ(out["streamSettings"]["tlsSettings"]["serverName"], "cdn.example");
  // The one host parameter serves twice, as the WebSocket host here and as the TLS server name
  // above.
  EXPECT_EQ(out["streamSettings"]["wsSettings"], (Value{{"path", "/ws"}, {"host", "cdn.example"}}));
}

TEST(Links, VlessAndTrojanRefusals) {
  // URL errors come first. The user is checked before the host: the "no host" row lacks both and
  // reports the user. The host is tested after decoding, so %5B%5D, which is a bare pair of
  // brackets, counts as empty although the raw text isn't. The refusal name keeps the raw
  // spelling, shows an ellipsis when there is no host, and gives way to a fragment when there is
  // one.
  const Refused cases[] = {
      {.name = "bad port",
       .link = "vless://u@h.example:99999",
       .message = "некорректная ссылка: invalid port number",
       .refusal_name = "vless://h.example:99999"},
      {.name = "bad ipv6",
       .link = "trojan://p@[::zz]:443#%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0",
       .message = "некорректная ссылка: invalid IPv6 address",
       .refusal_name = "Москва"},
      {.name = "empty host",
       .link = "vless://u@:443",
       .message = "некорректная ссылка: empty host",
       .refusal_name = "vless://:443"},
      {.name = "no user",
       .link = "vless://h.example:443",
       .message = "нет идентификатора пользователя",
       .refusal_name = "vless://h.example:443"},
      {.name = "no host",
       .link = "vless:///?x",
       .message = "нет идентификатора пользователя",
       .refusal_name = "vless://…"},
      {.name = "host missing after decoding",
       .link = "vless://u@%5B%5D:443",
       .message = "нет адреса сервера",
       .refusal_name = "vless://%5B%5D:443"},
      {.name = "no port",
       .link = "trojan://pw@h.example",
       .message = "нет порта",
       .refusal_name = "trojan://h.example"},
      {.name = "h2",
       .link = "trojan://pw@h.example:443?type=h2",
       .message = "транспорт h2 удалён из Xray",
       .refusal_name = "trojan://h.example:443"},
      {.name = "reality without key",
       .link = "vless://u@h.example:443?security=reality#R",
       .message = "reality: нет публичного ключа (pbk)",
       .refusal_name = "R"},
      {.name = "plaintext trojan",
       .link = "trojan://pw@203.0.113.9:443?security=none",
       .message = "Trojan без TLS к публичному адресу: тип защиты none в Xray 26 не поддерживается",
       .refusal_name = "trojan://203.0.113.9:443"},
  };
  expect_refusals(cases);
  // The table doesn't compare codes. A missing key means the link is incomplete, not that it asks
  // for something unsupported.
  EXPECT_EQ(links::parse_link("vless://u@h.example:443?security=reality#R").error().code, RefusalCode::incomplete);
}

TEST(Links, SchemesAndUnknownFormats) {
  // Schemes are matched without regard to case, but the refusal name keeps the link's spelling, as
  // with TUIC. A long scheme is cut to 16 characters, so the 26-letter one ends at p. A fragment
  // that is blank after decoding counts as none, which gives the unnamed Amnezia link its fixed
  // name. Text without "://" has nothing to be named by and gets "?".
  const Refused cases[] = {
      {.name = "no separator", .link = "vless:/x", .message = "неизвестный формат ссылки", .refusal_name = "?"},
      {.name = "unknown", .link = "socks://h:1", .message = "неизвестный формат ссылки", .refusal_name = "socks://h:1"},
      {.name = "tuic",
       .link = "TUIC://u@h:1",
       .message = "протокол tuic пока не поддерживается",
       .refusal_name = "TUIC://h:1"},
      {.name = "hysteria v1",
       .link = "hysteria://h:1",
       .message = "протокол hysteria пока не поддерживается",
       .refusal_name = "hysteria://h:1"},
      {.name = "amnezia named",
       .link = "vpn://x#My%20server",
       .message = "AmneziaWG (Jc, S1, H1…) не поддерживается: ядро умеет только обычный WireGuard",
       .refusal_name = "My server"},
      {.name = "amnezia unnamed",
       .link = "vpn://x#%20",
       .message = "AmneziaWG (Jc, S1, H1…) не поддерживается: ядро умеет только обычный WireGuard",
       .refusal_name = "AmneziaVPN"},
      {.name = "long scheme cut",
       .link = "abcdefghijklmnopqrstuvwxyz://h",
       .message = "неизвестный формат ссылки",
       .refusal_name = "abcdefghijklmnop://h"},
  };
  expect_refusals(cases);
}

TEST(Links, PastedTextYieldsOneResultPerLinkLine) {
  // Eight lines, of which the blank one and the two comments give nothing, which leaves five
  // results. The byte order mark, the mixed line endings and the spaces around a link must not end
  // up in the links.
  const std::string pasted =
      "\xEF\xBB\xBFvless://u@10.0.0.5:443#A\r\n"
      "\r\n"
      "# a comment\r\n"
      "// another\r\n"
      "  trojan://pw@h.example:443#B  \r\n"
      "HTTPS://user:pw@Host.Example/path?x#y\r\n"
      "http://\n"
      "nonsense";
  links::PastedLinks results = links::parse_pasted_links(pasted);
  std::vector<links::LinkResult> all;
  while (auto r = results.next()) all.push_back(std::move(*r));
  // ASSERT, because the checks below index into the vector.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]->name, "A");
  EXPECT_EQ(all[1]->name, "B");
  // A web address is taken for a subscription and named by its host alone, in its own spelling:
  // the user, password and path are left out.
  EXPECT_EQ(all[2].error(), (LinkRefusal{.name = "Host.Example",
                                         .message = "это ссылка подписки, а не конфиг",
                                         .code = RefusalCode::subscription_link}));
  EXPECT_EQ(
      all[3].error(),
      (LinkRefusal{.name = "", .message = "это ссылка подписки, а не конфиг", .code = RefusalCode::subscription_link}));
  EXPECT_EQ(all[4].error().message, "неизвестный формат ссылки");
  // Asking again after the end gives another empty result, so one call too many does no harm.
  EXPECT_FALSE(results.next().has_value());
}

TEST(Links, QueryMap) {
  // Of two equal keys the later wins, so a is 2. The empty piece in "&&" is skipped, while "=v" is
  // stored under an empty key. A key without "=" gets an empty value. %20 is decoded, but a plus
  // sign stays a plus, unlike in form encoding.
  const links::QueryMap q = links::parse_query("a=1&&b&a=2&c=x%20y+z&=v&d=");
  EXPECT_EQ(q.at("a"), "2");
  EXPECT_EQ(q.at("b"), "");
  EXPECT_EQ(q.at("c"), "x y+z");
  EXPECT_EQ(q.at(""), "v");
  // query_value gives nothing for a key that is present but empty, just as for an absent one, so
  // callers treat "d=" and no d alike. at() still tells them apart.
  EXPECT_EQ(links::query_value(q, "d"), std::nullopt);
  EXPECT_EQ(links::query_value(q, "b"), std::nullopt);
  EXPECT_EQ(links::query_value(q, "A"), std::nullopt);  // keys are case-sensitive
}

TEST(Links, QueryMapOutlivesItsText) {
  // Declared outside the block so that it is still there after the text it was parsed from is
  // gone.
  links::QueryMap q;
  {
    std::string text = "type=ws&path=%2Fws&sni=a&sni=b";
    q = links::parse_query(text);
    // Overwrites the characters in place before the string dies. A map that still pointed into the
    // text would then read x's instead of perhaps finding the old bytes by luck.
    text.assign(text.size(), 'x');
  }
  EXPECT_EQ(q.at("type"), "ws");
  EXPECT_EQ(q.at("path"), "/ws");
  EXPECT_EQ(q.at("sni"), "b");
}

// Where the link is read without the URL parser, the decoded parts are what the parser's give.
TEST(Links, PlainSplitAgreesWithTheUrlParser) {
  struct Case {
    std::string_view link;
    bool plain;  // read without the parser
  };
  // False means that the link is left to the full parser, not that it is refused: a bracketed IPv6
  // host is a good link. What falls back is whatever needs the parser's rules, such as a missing
  // or odd port, a missing user or host, raw spaces and control characters, or < and | in the
  // host. The plain path does handle an @ within the user part, where the last one ends it, a port
  // with a leading zero, broken escapes in the query and raw non-ASCII text.
  const Case cases[] = {
      {"vless://id@h.example:443?type=ws&path=%2Fws#%F0%9F%87%A9%F0%9F%87%AA%20A", true},
      {"VLESS://id@h.example:443", true},
      {"trojan://p%40ss:w:rd@h.example:0443/a/../b?x=1#f?g#h", true},
      {"trojan://a@b@h.example:443#n", true},
      {"vless://:pw@h%41.example:65535?#", true},
      {"vless://id@h.example:1/?q=%zz&r=%", true},
      {"vless://ключ@хост.example:443#имя", true},
      {"vless://id@h\x7f.example:443", true},
      {"vless://id@h\x01.example:443", false},
      {"vless://id@[2001:db8::1]:443", false},
      {"vless://id@h.example:65536", false},
      {"vless://id@h.example:", false},
      {"vless://id@h.example", false},
      {"vless://id@:443", false},
      {"vless://h.example:443", false},
      {"vless://id@h<x.example:443", false},
      {"vless://id@h|x.example:443", false},
      {"vless://id@h.example:44a3", false},
      {"vless://id@h.example:443#a b", false},
      {"vless://i\td@h.example:443", false},
      {"https://id@h.example:443", false},
      {"vless:/id@h.example:443", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::optional<links::LinkParts> plain = links::split_plain_link(c.link);
    EXPECT_EQ(plain.has_value(), c.plain);
    // Rows left to the parser have no plain result to compare.
    if (!plain) continue;
    const auto u = url::parse(c.link);
    ASSERT_TRUE(u.has_value());
    // Hides the parsed() helper for the rest of the loop body.
    const links::LinkParts parsed = links::link_parts(*u);
    // Walks the text fields through member pointers and compares them decoded, because the parser
    // may escape a part differently from the link while meaning the same text.
    for (auto part : {&links::LinkParts::username, &links::LinkParts::password, &links::LinkParts::host,
                      &links::LinkParts::query, &links::LinkParts::fragment})
      EXPECT_EQ(text::percent_decode((*plain).*part), text::percent_decode(parsed.*part));
    EXPECT_EQ(plain->port, parsed.port);
  }
}

// Adjacent literals are joined into one link, so the base64 must continue from one piece to the
// next without a gap.
constexpr std::string_view kVmessNumberPort =
    "vmess://eyJ2IjogIjIiLCAicHMiOiAiVG9reW8iLCAiYWRkIjogInZtLmV4YW1wbGUiLCAicG9ydCI6IDQ0MywgImlkIjogIjExMTExMTExLTIy"
    "MjItMzMzMy00NDQ0LTU1NTU1NTU1NTU1NSIsICJhaWQiOiAiYWJjIiwgInNjeSI6ICIiLCAibmV0IjogIndzIiwgInBhdGgiOiAiL3dzIiwgImhv"
    "c3QiOiAiY2RuLmV4YW1wbGUiLCAidGxzIjogInRscyJ9";
// Unlike the link above, this one ends in base64 padding and a fragment, which has to be cut off
// before decoding.
constexpr std::string_view kVmessTextPort =
    "vmess://eyJ2IjogIjIiLCAicHMiOiAiVG9reW8iLCAiYWRkIjogInZtLmV4YW1wbGUiLCAicG9ydCI6ICI0NDMiLCAiaWQiOiAiMTExMTExMTEt"
    "MjIyMi0zMzMzLTQ0NDQtNTU1NTU1NTU1NTU1IiwgImFpZCI6ICJhYmMiLCAic2N5IjogIiIsICJuZXQiOiAid3MiLCAicGF0aCI6ICIvd3MiLCAi"
    "aG9zdCI6ICJjZG4uZXhhbXBsZSIsICJ0bHMiOiAidGxzIn0=#ignored";

TEST(Links, VmessPortAsNumberOrText) {
  const Node a = parsed(kVmessNumberPort);
  const Node b = parsed(kVmessTextPort);
  // The port may be a JSON number or text; both forms have to give the same id and the same
  // outbound.
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.outbound, b.outbound);
  EXPECT_EQ(b.name, "Tokyo");  // the fragment is ignored for vmess
  const Value out = a.outbound.tree();
  const Value& user = out["settings"]["vnext"][0]["users"][0];
  // alterId is written as a number, next to id and security as text.
  EXPECT_EQ(user, (Value{{"id", "11111111-2222-3333-4444-555555555555"}, {"alterId", 0}, {"security", "auto"}}));
  EXPECT_EQ(out["streamSettings"]["tlsSettings"]["serverName"], "cdn.example");
  EXPECT_EQ(a.transport, "ws");
}

TEST(Links, VmessGrpcCopiesPathAndMode) {
  const Node n = parsed(
      "vmess://eyJwcyI6ICJHIiwgImFkZCI6ICJnLmV4YW1wbGUiLCAicG9ydCI6ICI4NDQzIiwgImlkIjogInUxIiwgImFpZCI6ICIyIiwgInNjeSI6"
      "ICJhZXMtMTI4LWdjbSIsICJuZXQiOiAiZ3JwYyIsICJwYXRoIjogInN2YyIsICJ0eXBlIjogIm11bHRpIiwgInRscyI6ICJ0bHMiLCAic25pIjog"
      "InMuZXhhbXBsZSJ9");
  const Value out = n.outbound.tree();
  // For gRPC the path of the VMess JSON becomes the service name and the mode sets multiMode, the
  // same result a query link gets from path and mode=multi.
  EXPECT_EQ(out["streamSettings"]["grpcSettings"], (Value{{"serviceName", "svc"}, {"multiMode", true}}));
  EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["alterId"], 2);
  EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["security"], "aes-128-gcm");
  EXPECT_EQ(out["streamSettings"]["tlsSettings"]["serverName"], "s.example");
}

TEST(Links, VmessRefusals) {
  // The refusal name depends on how far reading got. Once the JSON is read, its ps member names
  // the link, even when the refusal comes later from the transport, as in the h2 row. Before that
  // the fragment is used, and without one the display name of the link itself.
  const Refused cases[] = {
      {.name = "not base64",
       .link = "vmess://{json}#Name",
       .message = "vmess: поддерживается только формат v2rayN (base64 JSON)",
       .refusal_name = "Name"},
      {.name = "not json",
       .link = "vmess://e25vdCBqc29u",
       .message = "vmess: некорректный JSON",
       .refusal_name = "vmess://e25vdCBqc29u"},
      {.name = "port too big",
       .link = "vmess://eyJwcyI6ICJCYWQgcG9ydCIsICJhZGQiOiAiZy5leGFtcGxlIiwgInBvcnQiOiAiNzAwMDAiLCAiaWQiOiAidTEifQ==",
       .message = "vmess: некорректный порт",
       .refusal_name = "Bad port"},
      {.name = "no id",
       .link = "vmess://eyJwcyI6ICJObyBpZCIsICJhZGQiOiAiZy5leGFtcGxlIiwgInBvcnQiOiAxLCAiaWQiOiAiIn0=",
       .message = "vmess: нет адреса или id",
       .refusal_name = "No id"},
      {.name = "h2 named by ps",
       .link = "vmess://eyJwcyI6ICJIMiIsICJhZGQiOiAiZy5leGFtcGxlIiwgInBvcnQiOiA0NDMsICJpZCI6ICJ1IiwgIm5ldCI6ICJoMiJ9",
       .message = "транспорт h2 удалён из Xray",
       .refusal_name = "H2"},
  };
  expect_refusals(cases);
}

// The second argument is the largest value accepted, and that value itself still passes.
TEST(Links, UnsignedNumbers) {
  EXPECT_EQ(codec::parse_unsigned("+4294967295", 0xFFFFFFFFu), 4294967295u);
  // This is ten times 4294967295. Reduced to 32 bits it would be 4294967286, which lies under the
  // limit and would look valid, so overflow has to be caught while the digits are read.
  EXPECT_EQ(codec::parse_unsigned("42949672950", 0xFFFFFFFFu), std::nullopt);  // no wrap-around
  EXPECT_EQ(codec::parse_unsigned("0443", 65535), 443u);
  EXPECT_EQ(codec::parse_unsigned("-1", 65535), std::nullopt);
  EXPECT_EQ(codec::parse_unsigned("", 65535), std::nullopt);
  // Spaces are not trimmed here; a caller that wants to allow them has to trim first.
  EXPECT_EQ(codec::parse_unsigned("1 ", 65535), std::nullopt);
}

TEST(Links, JsonFieldText) {
  // Strings come back trimmed and numbers as their text. Booleans, null and missing members give
  // the same empty text, so a caller can't tell them apart.
  const Value v = Value::parse(R"({"a":" x ","n":443,"f":1.5,"b":true,"z":null})");
  EXPECT_EQ(links::json_field_text(v, "a"), "x");
  EXPECT_EQ(links::json_field_text(v, "n"), "443");
  EXPECT_EQ(links::json_field_text(v, "f"), "1.5");
  EXPECT_EQ(links::json_field_text(v, "b"), "");
  EXPECT_EQ(links::json_field_text(v, "z"), "");
  EXPECT_EQ(links::json_field_text(v, "missing"), "");
}

TEST(Links, DisplayNames) {
  // An empty fragment counts as none, so the name is built from scheme, host and port; the
  // password, path and query are left out.
  EXPECT_EQ(links::link_display_name("trojan://secret@h.example:443/p?x#"), "trojan://h.example:443");
  EXPECT_EQ(links::link_display_name("vless://#%20"), "vless://…");
  // With neither a scheme separator nor a fragment there is nothing to build a name from.
  EXPECT_EQ(links::link_display_name("  just text "), "?");
  // A fragment is used even where the text in front of it isn't a link.
  EXPECT_EQ(links::link_display_name("x#%20Name%20"), " Name ");  // untrimmed
}

// ---- Shadowsocks ----

TEST(Links, ShadowsocksFormsGiveTheSameNode) {
  // Four spellings of one server: method and password in base64, with an escaped colon, with a
  // plain colon, and lastly the whole link body in base64, host and port included.
  const Node sip_b64 = parsed("ss://YWVzLTEyOC1nY206dGVzdA@ss.example:8388#One");
  const Node sip_plain = parsed("ss://aes-128-gcm%3Atest@ss.example:8388#Two");
  const Node sip_pass = parsed("ss://aes-128-gcm:test@ss.example:8388");
  const Node whole_b64 = parsed("ss://YWVzLTEyOC1nY206dGVzdEBzcy5leGFtcGxlOjgzODg=#Three");
  // The ids agree although the names in the fragments differ.
  EXPECT_EQ(sip_b64.id, sip_plain.id);
  EXPECT_EQ(sip_b64.id, sip_pass.id);
  EXPECT_EQ(sip_b64.id, whole_b64.id);
  EXPECT_EQ(sip_b64.outbound, whole_b64.outbound);
  EXPECT_EQ(sip_b64.outbound,
            (Value{{"protocol", "shadowsocks"},
                   {"settings",
                    {{"servers",
                      {{{"address", "ss.example"}, {"port", 8388}, {"method", "aes-128-gcm"}, {"password", "test"}}}}}},
                   {"streamSettings", {{"network", "raw"}, {"security", "none"}}}}));
  EXPECT_EQ(whole_b64.name, "Three");
}

TEST(Links, ShadowsocksBase64FormWithIpv6AndSlash) {
  // "chacha20-ietf-poly1305:pa ss@[::1]:8388/"
  const Node n = parsed("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYSBzc0BbOjoxXTo4Mzg4Lw==");
  EXPECT_EQ(n.address, "::1");
  EXPECT_EQ(n.port, 8388);
  // The method ends at the first colon. The password keeps its space, which a URL could carry only
  // in escaped form.
  EXPECT_EQ(n.outbound.tree()["settings"]["servers"][0]["password"], "pa ss");
}

TEST(Links, ShadowsocksRefusals) {
  // The plugin is checked first: it is reported for a link without a port and for one whose body
  // isn't base64 at all. User info without a colon is tried as base64, so "a!b" fails on its
  // character, while text that decodes but has no colon lacks a password. Port 0 counts as a
  // missing port.
  const Refused cases[] = {
      {.name = "bad url",
       .link = "ss://a:b@h:99999",
       .message = "ss: invalid port number",
       .refusal_name = "ss://h:99999"},
      {.name = "plugin before port",
       .link = "ss://a:b@h.example?plugin=obfs-local",
       .message = "ss: плагины (obfs/v2ray-plugin) не поддерживаются",
       .refusal_name = "ss://h.example"},
      {.name = "plugin b64",
       .link = "ss://!!!?plugin=v2ray-plugin#P",
       .message = "ss: плагины (obfs/v2ray-plugin) не поддерживаются",
       .refusal_name = "P"},
      {.name = "no port", .link = "ss://a:b@h.example", .message = "ss: нет порта", .refusal_name = "ss://h.example"},
      {.name = "userinfo no colon",
       .link = "ss://YWJj@h.example:1",
       .message = "ss: нет пароля",
       .refusal_name = "ss://h.example:1"},
      {.name = "userinfo junk",
       .link = "ss://a!b@h.example:1",
       .message = "ss: некорректный userinfo",
       .refusal_name = "ss://h.example:1"},
      {.name = "bad base64", .link = "ss://!!!", .message = "ss: некорректный base64", .refusal_name = "ss://!!!"},
      {.name = "b64 without at", .link = "ss://YWJj", .message = "ss: нет адреса", .refusal_name = "ss://YWJj"},
      // "abc@h.example:1"
      {.name = "b64 without colon",
       .link = "ss://YWJjQGguZXhhbXBsZTox",
       .message = "ss: нет пароля",
       .refusal_name = "ss://YWJjQGguZXhhbXBsZTox"},
      // "m:p@h.example:0"
      {.name = "b64 port zero",
       .link = "ss://bTpwQGguZXhhbXBsZTow",
       .message = "ss: нет адреса или порта",
       .refusal_name = "ss://bTpwQGguZXhhbXBsZTow"},
  };
  expect_refusals(cases);
  // An empty plugin value counts as none.
  EXPECT_TRUE(links::parse_link("ss://aes-128-gcm:test@ss.example:8388?plugin=").has_value());
}

// ---- Hysteria2 ----

TEST(Links, Hysteria2PortsAndDefaults) {
  struct Case {
    std::string_view name, link;
    std::uint16_t port;
  };
  // The outbound takes a single port, so the first of a list or the start of a range is used, and
  // 443 when there is none: "443,8443" gives 443 and "20000-30000" gives 20000. Lists and ranges
  // aren't valid URL ports and need handling of their own, also after a bracketed IPv6 host.
  const Case cases[] = {
      {.name = "port list", .link = "hy2://auth@hy.example:443,8443", .port = 443},
      {.name = "range", .link = "hysteria2://auth@hy.example:20000-30000/?sni=x", .port = 20000},
      {.name = "no port", .link = "HYSTERIA2://auth@hy.example", .port = 443},
      {.name = "ipv6 with range", .link = "hy2://auth@[2001:db8::1]:5000-6000", .port = 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.link).port, c.port);
  }
}

TEST(Links, Hysteria2Outbound) {
  const Node n = parsed("hy2://us%3Aer:pw@hy.example:443?alpn=h3,h2&obfs=salamander&obfs-password=ob&pcs=AB:CD#Hy");
  // The protocol goes by the plain name hysteria for both link schemes; version 2 is told by the
  // version members in the settings.
  EXPECT_EQ(n.protocol, "hysteria");
  EXPECT_EQ(n.transport, "hysteria");
  EXPECT_EQ(n.security, "tls");
  EXPECT_EQ(n.name, "Hy");
  EXPECT_EQ(
      n.outbound,
      (Value{
          {"protocol", "hysteria"},
          {"settings", {{"version", 2}, {"address", "hy.example"}, {"port", 443}}},
          {"streamSettings",
           {{"network", "hysteria"},
            {"security", "tls"},
            {"tlsSettings", {{"serverName", "hy.example"}, {"alpn", {"h3", "h2"}}, {"pinnedPeerCertSha256", "abcd"}}},
            {"hysteriaSettings", {{"version", 2}, {"auth", "us:er:pw"}}},
            {"finalmask", {{"udp", {{{"type", "salamander"}, {"settings", {{"password", "ob"}}}}}}}}}}}));
  // User info and port are both optional here, unlike in VLESS and Trojan links.
  const Node bare = parsed("hy2://hy.example");
  const Value bare_out = bare.outbound.tree();
  // Without an alpn parameter a list holding only h3 is written.
  EXPECT_EQ(bare_out["streamSettings"]["tlsSettings"]["alpn"], Value({"h3"}));
  EXPECT_EQ(bare_out["streamSettings"]["hysteriaSettings"]["auth"], "");
}

TEST(Links, Hysteria2Refusals) {
  // The obfs value has to match exactly and is quoted in the message as spelled, whereas transport
  // and security names are matched without regard to case.
  const Refused cases[] = {
      {.name = "obfs case-sensitive",
       .link = "hy2://a@h.example:443?obfs=Salamander",
       .message = "hysteria2: обфускация Salamander не поддерживается",
       .refusal_name = "hy2://h.example:443"},
      {.name = "obfs password",
       .link = "hy2://a@h.example:443?obfs=salamander",
       .message = "hysteria2: нет obfs-password",
       .refusal_name = "hy2://h.example:443"},
      {.name = "bad url",
       .link = "hy2://a@h.example:x",
       .message = "некорректная ссылка: invalid port number",
       .refusal_name = "hy2://h.example:x"},
      {.name = "no host", .link = "hy2://?x=1#N", .message = "нет адреса сервера", .refusal_name = "N"},
  };
  expect_refusals(cases);
  EXPECT_EQ(links::parse_link("hy2://a@h.example:443?obfs=Salamander").error().code, RefusalCode::unsupported_option);
}

// ---- WireGuard links ----

constexpr std::string_view kKey1 = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3=";
// Both keys are in padded base64, the form the outbound must hold. The links below also give them
// without the padding or with it escaped.
constexpr std::string_view kKey2 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

TEST(Links, WireguardLinkBuildsTheOutbound) {
  // Parameter names match regardless of case and underscores, so Public_Key is the public key. The
  // pre-shared key is given in hexadecimal and has to come out in base64 like the others.
  const Node n = parsed(
      "wireguard://AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3@198.51.100.7:51820/?Public_Key=ICEiIyQlJicoKSorLC0uLzAx"
      "MjM0NTY3ODk6Ozw9Pj8&address=10.8.0.2/32,fd00::2/128&mtu=1280&reserved=1,%202,3&keepalive=25&psk="
      "0707070707070707070707070707070707070707070707070707070707070707#%F0%9F%87%B3%F0%9F%87%B1%20Home");
  EXPECT_EQ(n.protocol, "wireguard");
  // WireGuard has no stream settings, so the transport is fixed to udp and the security stays
  // empty.
  EXPECT_EQ(n.transport, "udp");
  EXPECT_EQ(n.security, "");
  EXPECT_EQ(n.name, "Home");
  EXPECT_EQ(n.country, "nl");
  EXPECT_EQ(n.address, "198.51.100.7");
  // noKernelTun is set although the link says nothing about it. The reserved bytes come out as
  // numbers, with the space before the 2 gone.
  EXPECT_EQ(n.outbound, (Value{{"protocol", "wireguard"},
                               {"settings",
                                {{"secretKey", kKey1},
                                 {"address", {"10.8.0.2/32", "fd00::2/128"}},
                                 {"peers",
                                  {{{"endpoint", "198.51.100.7:51820"},
                                    {"publicKey", kKey2},
                                    {"preSharedKey", "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="},
                                    {"keepAlive", 25}}}},
                                 {"noKernelTun", true},
                                 {"mtu", 1280},
                                 {"reserved", {1, 2, 3}}}}}));
  // The same key as a parameter gives the same node.
  const Node param = parsed("wg://198.51.100.7:51820?private-key=AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3%3D&pbk=" +
                            std::string(kKey2) + "&ip=10.8.0.2/32");
  // The second link leaves out the pre-shared key, MTU, keepalive, reserved bytes and second
  // client address, yet the id is the same. The id therefore rests on none of these.
  EXPECT_EQ(param.id, n.id);
  EXPECT_EQ(param.name, "198.51.100.7:51820");
}

TEST(Links, WireguardLinkParameterOrderDecides) {
  // 'pbk' comes first in the link, so its value wins over 'publickey'.
  const Node n = parsed("wg://" + std::string(kKey1) + "@h.example:1?pbk=" + std::string(kKey2) +
                        "&publickey=" + std::string(kKey1) + "&address=10.0.0.2&mtu=500&jc=0&s1=0&h1=1");
  const Value out = n.outbound.tree();
  // Two spellings of one parameter are settled by the first in the link. The query map does the
  // opposite for a repeated key, where the last one wins.
  EXPECT_EQ(out["settings"]["peers"][0]["publicKey"], kKey2);
  // An unsuitable MTU of 500 is dropped without refusing the link. Likewise jc=0, s1=0 and h1=1 do
  // not mark the link as AmneziaWG, while Jc=4 in the test below does.
  EXPECT_FALSE(out["settings"].contains("mtu"));
}

TEST(Links, WireguardLinkRefusals) {
  // The parts the links below share. The links are named strings because the table only views
  // them; temporaries would be gone before it is used.
  const std::string keys = "?publickey=" + std::string(kKey2) + "&address=10.0.0.2";
  const std::string base = "wg://" + std::string(kKey1) + "@198.51.100.7:51820";
  const std::string reserved_two = base + keys + "&reserved=1,2";
  const std::string reserved_bad = base + keys + "&reserved=1,x,3";
  const std::string amnezia = base + keys + "&Jc=4";
  const std::string short_key = "wg://AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg@h:1" + keys;
  const std::string bad_allowed = base + keys + "&allowed_ips=10.0.0.0/33";
  const std::string no_public_key = base + "?address=10.0.0.2";
  // The name ends at the question mark inside the fragment, so what follows it is not part of
  // "Named".
  const std::string no_address = base + "?publickey=" + std::string(kKey2) + "#Named?serverDescription=x";
  // The checks run in a fixed order: the link without a port also lacks its keys and address but
  // reports the port, and the one without a private key lacks the public key too. These two rows
  // are named plainly "WireGuard"; the others have a private key in the link, even if a bad one,
  // and get the address and port or the fragment.
  const Refused cases[] = {
      {.name = "reserved two bytes",
       .link = reserved_two,
       .message = "reserved — это ровно три байта (например 1,2,3)",
       .refusal_name = "198.51.100.7:51820"},
      {.name = "reserved not a number",
       .link = reserved_bad,
       .message = "некорректный reserved",
       .refusal_name = "198.51.100.7:51820"},
      {.name = "amnezia",
       .link = amnezia,
       .message = "AmneziaWG (Jc, S1, H1…) не поддерживается: ядро умеет только обычный WireGuard",
       .refusal_name = "198.51.100.7:51820"},
      {.name = "31-byte key",
       .link = short_key,
       .message = "некорректный приватный ключ: нужен ключ WireGuard (32 байта в base64)",
       .refusal_name = "h:1"},
      {.name = "bad allowed ips",
       .link = bad_allowed,
       .message = "некорректный адрес 10.0.0.0/33",
       .refusal_name = "198.51.100.7:51820"},
      {.name = "no address",
       .link = no_address,
       .message = "нет address (адреса клиента в туннеле)",
       .refusal_name = "Named"},
      {.name = "no port checked first",
       .link = "wg://198.51.100.7",
       .message = "нет адреса или порта сервера",
       .refusal_name = "WireGuard"},
      {.name = "no private key",
       .link = "wg://h.example:1?x=1",
       .message = "нет приватного ключа",
       .refusal_name = "WireGuard"},
      {.name = "no public key",
       .link = no_public_key,
       .message = "нет publickey (ключа сервера)",
       .refusal_name = "198.51.100.7:51820"},
  };
  expect_refusals(cases);
  // A malformed reserved value is neither incomplete nor unsupported, so it gets the general code.
  EXPECT_EQ(links::parse_link(reserved_two).error().code, RefusalCode::other);
}

TEST(Links, ReservedBytes) {
  // Takes three decimal numbers, with spaces allowed, or base64 text holding three bytes.
  EXPECT_EQ(links::parse_reserved("1, 2, 3"), (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(links::parse_reserved("AQID"), (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_FALSE(links::parse_reserved("1,2,256").has_value());
  // A blank item is an error here. Skipping it, as split_list does, would move later bytes into
  // the wrong place.
  EXPECT_FALSE(links::parse_reserved("1,,3").has_value());
  EXPECT_FALSE(links::parse_reserved("1,2,3,4").has_value());
  // Six base64 characters carry four bytes, one too many.
  EXPECT_FALSE(links::parse_reserved("AQIDBA").has_value());
  EXPECT_EQ(links::link_mtu("1280"), 1280);
  // A number out of range and text that isn't a number both give no value, so the caller simply
  // leaves the MTU out.
  EXPECT_EQ(links::link_mtu("10000"), std::nullopt);
  EXPECT_EQ(links::link_mtu("abc"), std::nullopt);
}

// ---- identifiers ----

TEST(Links, IdentifierIgnoresNamesButNotCredentials) {
  // The name and the multiplier taken from the fragment are not part of the id, so renaming a link
  // keeps its identity.
  EXPECT_EQ(parsed("trojan://pw@h.example:443#A").id, parsed("trojan://pw@h.example:443#B%20x2").id);
  // Password, server name and transport each change the id.
  EXPECT_NE(parsed("trojan://pw@h.example:443").id, parsed("trojan://pw2@h.example:443").id);
  EXPECT_NE(parsed("trojan://pw@h.example:443").id, parsed("trojan://pw@h.example:443?sni=o.example").id);
  EXPECT_NE(parsed("trojan://pw@h.example:443").id, parsed("trojan://pw@h.example:443?type=ws").id);
}

TEST(Links, HostileBytesNeverBreakTheTree) {
  // Invalid UTF-8 anywhere must still give a node whose JSON can be written.
  const auto r = links::parse_link("wg://" + std::string(kKey1) + "@h\xff:1?publickey=" + std::string(kKey2) +
                                   "&address=10.0.0.2#\xc3");
  ASSERT_TRUE(r.has_value());
  // The strict parser refuses text that is not UTF-8, as dumping the tree did.
  EXPECT_NO_THROW((void)Value::parse(r->outbound.text()).dump());
  // The invalid byte is replaced by U+FFFD; it is neither dropped nor a reason to refuse the link.
  EXPECT_EQ(r->address, "h\uFFFD");
}

TEST(Links, EscapesLongerThanTheLinkStillFitTheOutbound) {
  // Each "%01" (three bytes) is written "\u0001" (six), and the host twice (the WebSocket host
  // and the TLS server name): the text grows to four times the link.
  std::string host;
  // Makes 9000 bytes of escapes. Written twice at six bytes for each character, they take 36000
  // bytes.
  for (int i = 0; i < 3000; ++i) host += "%01";
  const std::string link = "vless://id@h.example:443?security=tls&type=ws&host=" + host + "#n";
  const auto r = links::parse_link(link);
  ASSERT_TRUE(r.has_value());
  // Three times the link is about 27000 bytes, well below the 36000 of the hosts alone. Output
  // space worked out from the link's length alone would be too short.
  EXPECT_GT(r->outbound.text().size(), 3 * link.size());
  const Value out = Value::parse(r->outbound.text());
  EXPECT_EQ(out["streamSettings"]["wsSettings"]["host"], std::string(3000, '\x01'));
  EXPECT_EQ(out["streamSettings"]["tlsSettings"]["serverName"], std::string(3000, '\x01'));
  // The stored text has to match what the JSON writer produces, escapes included.
  EXPECT_EQ(json::write_compact(out), r->outbound.text());
}

// ---- plaintext check ----

TEST(Xray, PlaintextToPublic) {
  struct Case {
    std::string_view name;
    // These outbounds are sparser than those built from links: the address may sit directly in
    // settings or in a servers list, and missing stream settings count as security none.
    Value outbound;
    // True means plaintext to a public address. Doubtful cases lean towards true, such as an
    // outbound with no address.
    bool expected;
  };
  // Only VLESS and Trojan are judged, so vmess is false whatever else it holds. The security name
  // ignores case. Brackets around IPv6, capitals and a trailing dot are put aside before the
  // address is judged. A local suffix has to match whole labels, so "mytest.com" stays public. In
  // the 172 block only second octets 16 to 31 are private, which makes 32 the first one past them.
  // A single label counts as local, as "router" does above, but not when it starts with a digit.
  const Case cases[] = {
      {.name = "not vless", .outbound = {{"protocol", "vmess"}}, .expected = false},
      {.name = "no address", .outbound = {{"protocol", "trojan"}}, .expected = true},
      {.name = "security NONE",
       .outbound = {{"protocol", "trojan"},
                    {"streamSettings", {{"security", "NONE"}}},
                    {"settings", {{"address", "8.8.8.8"}}}},
       .expected = true},
      {.name = "flat settings encryption",
       .outbound = {{"protocol", "vless"}, {"settings", {{"address", "8.8.8.8"}, {"encryption", "x"}}}},
       .expected = false},
      {.name = "servers list",
       .outbound = {{"protocol", "trojan"}, {"settings", {{"servers", {{{"address", "192.168.1.1"}}}}}}},
       .expected = false},
      {.name = "bracketed v6",
       .outbound = {{"protocol", "trojan"}, {"settings", {{"address", "[fe80::1]"}}}},
       .expected = false},
      {.name = "public v6",
       .outbound = {{"protocol", "trojan"}, {"settings", {{"address", "2001:db8::1"}}}},
       .expected = true},
      {.name = "suffix with dot",
       .outbound = {{"protocol", "trojan"}, {"settings", {{"address", "Box.Home.Arpa."}}}},
       .expected = false},
      {.name = "not a suffix",
       .outbound = {{"protocol", "trojan"}, {"settings", {{"address", "mytest.com"}}}},
       .expected = true},
      {.name = "172.32 is public",
       .outbound = {{"protocol", "trojan"}, {"settings", {{"address", "172.32.0.1"}}}},
       .expected = true},
      {.name = "label starting with digit",
       .outbound = {{"protocol", "trojan"}, {"settings", {{"address", "1router"}}}},
       .expected = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outbound::outbound_plaintext_to_public(c.outbound), c.expected);
  }
}

}  // namespace
