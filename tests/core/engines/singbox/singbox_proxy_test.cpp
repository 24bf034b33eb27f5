/*
 * Pins how Xray-style server descriptions become sing-box configuration, and which texts come back
 * when they cannot. The path under test starts with one server JSON turned into one outbound, goes
 * on to rule items and DNS rules built from the options, and ends with the whole document
 * assembled around the outbounds. Rule builders add the tags they use to a RuleSetCollection, and
 * the document and the list of needed .srs files follow from those tags. Most checks compare
 * complete JSON values or exact texts, so an extra member, a changed order or a reworded refusal
 * fails a test. The last tests cover the bounds and defaults of the TLS fragment rule.
 */
#include "core/engines/singbox/singbox_proxy.hpp"

#include "core/base/json/access.hpp"
#include "core/engines/singbox/singbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using json::Value;
namespace sp = singbox_proxy;

Value parse(std::string_view text) { return Value::parse(text); }

// Both arguments are pasted in as raw JSON, so they must be complete objects: user becomes the
// sole entry of users, stream becomes the value of streamSettings. The address and port are fixed,
// and expected outbounds elsewhere repeat them as server and server_port 443.
Value vless(std::string_view user, std::string_view stream = "{}") {
  return parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,"users":[)" +
               std::string(user) + R"(]}]},"streamSettings":)" + std::string(stream) + "}");
}

// A server that sing-box cannot carry gives an error with a readable reason instead of a partial
// outbound. Several rows are correct apart from one detail, so a row shows which check answers for
// that detail.
TEST(SingboxConversion, RefusalsNameWhatOnlyXrayCarries) {
  struct Case {
    std::string_view name;
    Value outbound;
    // Compared as the whole text, not as a part of it. The absent protocol row therefore expects
    // two spaces in a row, where the empty protocol name was put into the sentence.
    std::string_view refusal;
  };
  // Some rows fix finer rules. An address of blanks counts as missing, and a vnext list that is
  // present but empty wins over the flat address beside it. Ports must be whole JSON numbers from
  // 1 to 65535, so "443" as text and 443.5 both read as no port. In the finalmask row the tcp list
  // with one entry is refused, while the empty quicParams and udp are not the reason given. mKCP
  // is echoed in the input's spelling, splithttp is reported as XHTTP, and XTLS comes back in
  // lower case.
  const Case cases[] = {
      {"wireguard", parse(R"({"protocol":"wireguard","settings":{"address":"a","port":1}})"),
       "WireGuard поднимает только Xray"},
      {"dialer chain", parse(R"({"protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"frag"}}})"),
       "цепочки dialerProxy (fragment) есть только в Xray"},
      {"no address", parse(R"({"protocol":"trojan","settings":{"servers":[{"address":"  ","port":1}]}})"),
       "нет адреса сервера"},
      {"empty vnext hides the address", parse(R"({"protocol":"vless","settings":{"vnext":[],"address":"a","port":1}})"),
       "нет адреса сервера"},
      {"port as text", parse(R"({"protocol":"trojan","settings":{"address":"a","port":"443"}})"), "нет порта"},
      {"port 0", parse(R"({"protocol":"trojan","settings":{"address":"a","port":0}})"), "нет порта"},
      {"port 65536", parse(R"({"protocol":"trojan","settings":{"address":"a","port":65536}})"), "нет порта"},
      {"fractional port", parse(R"({"protocol":"trojan","settings":{"address":"a","port":443.5}})"), "нет порта"},
      {"negative port", parse(R"({"protocol":"trojan","settings":{"address":"a","port":-1}})"), "нет порта"},
      {"hysteria v1", parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1,"version":1}})"),
       "Hysteria первой версии не поддерживается"},
      {"hysteria pin", parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1},
                 "streamSettings":{"tlsSettings":{"pinnedPeerCertSha256":"ab"}}})"),
       "закреплённый сертификат сервера есть только в Xray"},
      {"hysteria finalmask member", parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1},
                 "streamSettings":{"finalmask":{"tcp":[1],"quicParams":{},"udp":[]}}})"),
       "finalmask.tcp есть только в Xray"},
      {"two udp masks", parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1},
                 "streamSettings":{"finalmask":{"udp":[{"type":"salamander"},{"type":"salamander"}]}}})"),
       "маски UDP, кроме одной salamander, есть только в Xray"},
      {"finalmask elsewhere",
       parse(R"({"protocol":"trojan","settings":{"address":"a","port":1},"streamSettings":{"finalmask":{"x":1}}})"),
       "finalmask есть только в Xray"},
      {"ss no method", parse(R"({"protocol":"shadowsocks","settings":{"address":"a","port":1,"password":"p"}})"),
       "shadowsocks: нет метода"},
      {"ss no password",
       parse(R"({"protocol":"shadowsocks","settings":{"address":"a","port":1,"method":"aes-128-gcm","password":" "}})"),
       "shadowsocks: нет пароля"},
      {"ss over ws", parse(R"({"protocol":"shadowsocks","settings":{"address":"a","port":1,"method":"m","password":"p"},
                 "streamSettings":{"network":"ws"}})"),
       "shadowsocks поверх транспорта или TLS есть только в Xray"},
      {"ss over tls",
       parse(R"({"protocol":"shadowsocks","settings":{"address":"a","port":1,"method":"m","password":"p"},
                 "streamSettings":{"security":"TLS"}})"),
       "shadowsocks поверх транспорта или TLS есть только в Xray"},
      {"trojan no password", parse(R"({"protocol":"trojan","settings":{"address":"a","port":1}})"),
       "trojan: нет пароля"},
      {"vmess no id", parse(R"({"protocol":"vmess","settings":{"vnext":[{"address":"a","port":1,"users":[{}]}]}})"),
       "vmess: нет id"},
      {"vless empty users", parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[]}]}})"),
       "vless: нет id"},
      {"vless encryption", vless(R"({"id":"u","encryption":"mlkem768x25519plus.native.0rtt.key"})"),
       "VLESS Encryption (mlkem768x25519plus) есть только в Xray"},
      {"flow", vless(R"({"id":"u","flow":"xtls-rprx-direct"})"), "flow xtls-rprx-direct не поддерживается в sing-box"},
      {"protocol", parse(R"({"protocol":"socks","settings":{"address":"a","port":1}})"),
       "протокол socks не поддерживается в sing-box"},
      {"absent protocol", parse(R"({"settings":{"address":"a","port":1}})"), "протокол  не поддерживается в sing-box"},
      {"http header on tcp", vless(R"({"id":"u"})", R"({"network":"tcp","tcpSettings":{"header":{"type":"http"}}})"),
       "маскировка TCP под HTTP есть только в Xray"},
      {"mkcp", vless(R"({"id":"u"})", R"({"network":"mKCP"})"), "транспорт mKCP есть только в Xray"},
      {"xhttp", vless(R"({"id":"u"})", R"({"network":"splithttp"})"), "транспорт XHTTP есть только в Xray"},
      {"xray http/2", vless(R"({"id":"u"})", R"({"network":"http"})"), "транспорт http не поддерживается в sing-box"},
      {"reality mldsa",
       vless(R"({"id":"u"})", R"({"security":"reality","realitySettings":{"publicKey":"k","mldsa65Verify":"v"}})"),
       "REALITY с mldsa65Verify есть только в Xray"},
      {"reality no key", vless(R"({"id":"u"})", R"({"security":"reality","realitySettings":{}})"),
       "reality: нет публичного ключа"},
      {"tls pin by name", vless(R"({"id":"u"})", R"({"security":"tls","tlsSettings":{"verifyPeerCertByName":"x"}})"),
       "закреплённый сертификат сервера есть только в Xray"},
      {"security", vless(R"({"id":"u"})", R"({"security":"XTLS"})"), "тип защиты xtls не поддерживается в sing-box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = sp::singbox_outbound_from_server(c.outbound, "proxy");
    // This has to be an ASSERT, because the next line reads error(), which has a meaning only when
    // there is no value. A failure leaves the whole test, so later rows are not run; the dump
    // shows the outbound that was produced.
    ASSERT_FALSE(out.has_value()) << out->dump();
    EXPECT_EQ(out.error(), c.refusal);
  }
}

// The positive side of the conversion. Comparing the complete outbound also proves what is left
// out: a plain VLESS server gets no flow, transport or tls member, rather than an empty one.
TEST(SingboxConversion, ConvertsWhatSingboxCarries) {
  struct Case {
    std::string_view name;
    // Inputs mix the nested forms (vnext, servers) with the flat form, where address, port and
    // credentials sit directly in settings. They also carry blanks, odd capitals and members of
    // the wrong type, so the clean-up is tested together with the mapping.
    Value outbound;
    // The TLS server name shows an order of fallbacks: an explicit serverName, then the
    // transport's host or gRPC authority, then the server address. For ws the host member beats
    // the Host header. The header spelled "host" in lower case is dropped and does not supply a
    // name, so that row ends with the address.
    Value expected;
  };
  // Values are rewritten as well as copied. The ws path "/ws?ed=2048" becomes "/ws" with
  // max_early_data 2048, while httpupgrade just loses the ed piece. ALPN h2 over ws is replaced by
  // http/1.1, but over gRPC it stays. An alterId of -3 becomes 0. For hysteria2, auth beats the
  // password in settings, and brutalUp "100 mbps" beats up "1.5g", giving up_mbps 100; down "100"
  // is bits per second and ends as 1. The version "1" given as text is not taken for the refused
  // first version.
  const Case cases[] = {
      {"vless vision udp443 with reality",
       vless(R"({"id":" u ","flow":"xtls-rprx-vision-udp443","encryption":"none"})",
             R"({"security":"reality","realitySettings":{"publicKey":"k","fingerprint":"unsafe","serverName":"sni"}})"),
       parse(R"({"type":"vless","tag":"proxy","server":"example.com","server_port":443,"uuid":"u",
                 "flow":"xtls-rprx-vision",
                 "tls":{"enabled":true,"server_name":"sni","utls":{"enabled":true,"fingerprint":"chrome"},
                        "reality":{"enabled":true,"public_key":"k","short_id":""}}})")},
      {"blank flow counts as absent", vless(R"({"id":"u","flow":"  "})"),
       parse(R"({"type":"vless","tag":"proxy","server":"example.com","server_port":443,"uuid":"u"})")},
      {"trojan over ws takes the host as server name",
       parse(R"({"protocol":"trojan","settings":{"servers":[{"address":" 203.0.113.5 ","port":8443,"password":"p"}]},
                 "streamSettings":{"network":"WS","security":"tls",
                   "tlsSettings":{"alpn":["h2"],"fingerprint":"none"},
                   "wsSettings":{"path":"/ws?ed=2048","headers":{"host":"drop","X-A":"1","N":2}}}})"),
       parse(R"({"type":"trojan","tag":"proxy","server":"203.0.113.5","server_port":8443,"password":"p",
                 "transport":{"type":"ws","path":"/ws","max_early_data":2048,
                              "early_data_header_name":"Sec-WebSocket-Protocol","headers":{"X-A":"1"}},
                 "tls":{"enabled":true,"server_name":"203.0.113.5","alpn":["http/1.1"]}})")},
      {"ws host header becomes the server name",
       parse(R"({"protocol":"trojan","settings":{"address":"a","port":1,"password":"p"},
                 "streamSettings":{"network":"ws","security":"tls","wsSettings":{"headers":{"Host":"cdn.example"}}}})"),
       parse(R"({"type":"trojan","tag":"proxy","server":"a","server_port":1,"password":"p",
                 "transport":{"type":"ws","path":"/","headers":{"Host":"cdn.example"}},
                 "tls":{"enabled":true,"server_name":"cdn.example","alpn":["http/1.1"],
                        "utls":{"enabled":true,"fingerprint":"chrome"}}})")},
      {"ws host member wins over the Host header",
       parse(R"({"protocol":"trojan","settings":{"address":"a","port":1,"password":"p"},
                 "streamSettings":{"network":"websocket","security":"tls",
                   "wsSettings":{"host":"front.example","headers":{"Host":"other.example"}}}})"),
       parse(R"({"type":"trojan","tag":"proxy","server":"a","server_port":1,"password":"p",
                 "transport":{"type":"ws","path":"/","headers":{"Host":"front.example"}},
                 "tls":{"enabled":true,"server_name":"front.example","alpn":["http/1.1"],
                        "utls":{"enabled":true,"fingerprint":"chrome"}}})")},
      {"vmess grpc",
       parse(R"({"protocol":"vmess","settings":{"vnext":[{"address":"a","port":2,"users":[{"id":"i","alterId":-3}]}]},
                 "streamSettings":{"network":"gun","security":"tls",
                   "tlsSettings":{"alpn":["h2"],"fingerprint":"Firefox"},
                   "grpcSettings":{"serviceName":"svc","authority":"auth.example"}}})"),
       parse(R"({"type":"vmess","tag":"proxy","server":"a","server_port":2,"uuid":"i","security":"auto","alter_id":0,
                 "transport":{"type":"grpc","service_name":"svc"},
                 "tls":{"enabled":true,"server_name":"auth.example","alpn":["h2"],
                        "utls":{"enabled":true,"fingerprint":"firefox"}}})")},
      {"httpupgrade", parse(R"({"protocol":"vless","settings":{"address":"a","port":3,"id":"u"},
                 "streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"path":"?ed=2048","host":"h"}}})"),
       parse(R"({"type":"vless","tag":"proxy","server":"a","server_port":3,"uuid":"u",
                 "transport":{"type":"httpupgrade","path":"/","host":"h"}})")},
      {"shadowsocks plain in capitals",
       parse(
           R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"a","port":4,"method":"PLAIN","password":"p"}]},
                 "streamSettings":{"network":"TCP","security":"none"}})"),
       parse(R"({"type":"shadowsocks","tag":"proxy","server":"a","server_port":4,"method":"none","password":"p"})")},
      {"shadowsocks renames chacha",
       parse(
           R"({"protocol":"shadowsocks","settings":{"address":"a","port":4,"method":"XChaCha20-Poly1305","password":"p"}})"),
       parse(R"({"type":"shadowsocks","tag":"proxy","server":"a","server_port":4,
                 "method":"xchacha20-ietf-poly1305","password":"p"})")},
      {"hysteria2 with salamander and bandwidth",
       parse(R"({"protocol":"hysteria","settings":{"address":"h","port":5,"version":2,"password":"fallback"},
                 "streamSettings":{"security":"reality","hysteriaSettings":{"auth":"pw","up":"1.5g","down":"100"},
                   "tlsSettings":{"serverName":"sni","alpn":["h3"]},
                   "finalmask":{"udp":[{"type":"salamander","settings":{"password":"ob"}}],
                                "quicParams":{"brutalUp":"100 mbps"},"tcp":[],"other":false}}})"),
       parse(R"({"type":"hysteria2","tag":"proxy","server":"h","server_port":5,"password":"pw",
                 "tls":{"enabled":true,"server_name":"sni","alpn":["h3"]},
                 "obfs":{"type":"salamander","password":"ob"},"up_mbps":100,"down_mbps":1})")},
      {"hysteria2 empty udp list and text version",
       parse(R"({"protocol":"hysteria","settings":{"address":"h","port":5,"version":"1"},
                 "streamSettings":{"finalmask":{"udp":[],"quicParams":{"brutalDown":3}}}})"),
       parse(R"({"type":"hysteria2","tag":"proxy","server":"h","server_port":5,"password":"",
                 "tls":{"enabled":true,"server_name":"h"},"down_mbps":1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = sp::singbox_outbound_from_server(c.outbound, "proxy");
    // Stops before the result is dereferenced below. On failure the refusal text is printed, which
    // tells which check turned the server down.
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.expected) << out->dump();
  }
}

// The ed piece of a path's query carries the early data size. Splitting must take out that piece
// alone and keep the rest of the query, since the server still has to see the same path.
TEST(SingboxConversion, EarlyDataLeavesTheOtherQueryPieces) {
  struct Case {
    std::string_view path;
    // The cleaned path first, then the size; 0 means that no early data was found.
    proxy_fields::EarlyData expected;
  };
  // Removing the last query piece also removes the question mark, and an empty path becomes "/".
  // With "/a?ed=+7&ed=9&y" both ed pieces go, 9 is the size and "/a?y" remains. A lone ed that is
  // not a usable number stays in the path with size 0; 4294967296 is 2^32, one more than 32
  // unsigned bits can hold, and is treated the same way.
  const Case cases[] = {
      {"/ws", {"/ws", 0}},
      {"/ws?ed=2048", {"/ws", 2048}},
      {"/ws?ed=2048&x=1", {"/ws?x=1", 2048}},
      {"?ed=2048", {"/", 2048}},
      {"/a?ed=abc", {"/a?ed=abc", 0}},
      {"/a?ed=+7&ed=9&y", {"/a?y", 9}},
      {"/a?ed=4294967296", {"/a?ed=4294967296", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(proxy_fields::split_early_data(c.path), c.expected);
  }
}

// Bandwidth arrives as free text with an optional unit and leaves as whole megabits per second. No
// value means that the limit is left out, which differs from a limit of zero.
TEST(SingboxConversion, BandwidthInWholeMegabits) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> expected;
  };
  // Units step by 1000, so "1.5g" is 1500 and "1 t" is 1000000; case and outer blanks do not
  // matter. "500kbps" is 0.5 and ends as 1. A zero speed, a number with two dots, an unknown unit
  // or a word gives no value, while a number too large for the result stops at UINT64_MAX instead
  // of wrapping round.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"100 mbps", 100},
      {"100", 1},  // bits per second, but at least 1
      {"1.5g", 1500},
      {" 2 Gbps ", 2000},
      {"500kbps", 1},
      {"2500 kb", 3},  // 2.5 rounds away from zero
      {"1 t", 1000000},
      {"0 mbps", std::nullopt},
      {"1.2.3m", std::nullopt},
      {"fast", std::nullopt},
      {"10 furlongs", std::nullopt},
      {"99999999999999999999999 t", UINT64_MAX},
  };
  for (const Case& c : cases) {
    // An absent text has nothing to print, so the trace shows a marker in its place.
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(proxy_fields::bandwidth_mbps(c.text), c.expected);
  }
}

TEST(SingboxConversion, SmallReaders) {
  // An absent fingerprint and an unknown name both lead to chrome. "none" in whatever case is the
  // one way shown here to switch uTLS off, and it gives no value, so the caller leaves the utls
  // member out.
  EXPECT_EQ(proxy_fields::utls_fingerprint(std::nullopt), "chrome");
  EXPECT_EQ(proxy_fields::utls_fingerprint("NONE"), std::nullopt);
  EXPECT_EQ(proxy_fields::utls_fingerprint("Safari"), "safari");
  EXPECT_EQ(proxy_fields::utls_fingerprint("hellogolang"), "chrome");
  // Set means that the member carries something: null, false, an empty array and an empty string
  // do not count. The number 0 does count, which is where this differs from ordinary truthiness.
  EXPECT_FALSE(proxy_fields::json_is_set(Value()));
  EXPECT_FALSE(proxy_fields::json_is_set(Value(false)));
  EXPECT_TRUE(proxy_fields::json_is_set(Value(0)));
  EXPECT_FALSE(proxy_fields::json_is_set(Value::array()));
  EXPECT_FALSE(proxy_fields::json_is_set(Value("")));
  // Case matters here, unlike for fingerprints: "none" becomes no value, but "None" is kept as a
  // real one.
  EXPECT_EQ(proxy_fields::not_none("none"), std::nullopt);
  EXPECT_EQ(proxy_fields::not_none("None"), "None");
  // An empty servers list gives a null pointer, so callers must check the result before reading an
  // address from it.
  EXPECT_EQ(json::server_entry(parse(R"({"servers":[]})")), nullptr);
  // Without a users list the object itself stands in for the user. This is what lets the flat
  // form, with id directly in settings, share the code path of the nested form.
  EXPECT_EQ(proxy_fields::first_user(parse(R"({"id":"x"})")), parse(R"({"id":"x"})"));
  // Text members come back trimmed. Asking a value that is not an object for a member gives no
  // value, so callers can pass whatever the JSON held.
  EXPECT_EQ(proxy_fields::json_text(parse(R"({"a":" b "})"), "a"), "b");
  EXPECT_EQ(proxy_fields::json_text(Value("str"), "a"), std::nullopt);
}

// Server JSON may have a wrong type at whatever depth, so the converter has to look at types
// before it reads. The assertion is that no exception gets out; the result is discarded by the
// cast.
TEST(SingboxConversion, HostileShapesAreRefusedNotCrashed) {
  // The shapes go deeper step by step: a root that is no object, a numeric protocol, settings as
  // an array, then a null or a number where a vnext entry, a user, streamSettings or a UDP mask
  // should be an object.
  for (std::string_view text : {"null", "[]", "1", R"({"protocol":1})", R"({"protocol":"vless","settings":[]})",
                                R"({"protocol":"vless","settings":{"vnext":[null]}})",
                                R"({"protocol":"vless","settings":{"address":"a","port":1,"users":[5]}})",
                                R"({"protocol":"hysteria","settings":{"address":"a","port":1},"streamSettings":7})",
                                R"({"protocol":"hysteria","settings":{"address":"a","port":1},
                                    "streamSettings":{"finalmask":{"udp":[3]}}})"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW((void)sp::singbox_outbound_from_server(parse(text), "proxy"));
  }
}

}  // namespace

namespace {

using json::Value;
namespace sp = singbox_proxy;

// Rules come out grouped by kind, in the order suffix, full name, keyword, regex, rule set,
// whatever the order of the input. Inside a group the input order stays, as with c and d. A fixed
// order keeps the generated document the same when a user merely reorders entries of different
// kinds.
TEST(SingboxRuleItems, DomainGroupsInFixedOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;
    std::string_view expected;
    // The tags that the call must have added. A tag recorded here becomes a rule_set entry with a
    // file behind it, so recording one for a rejected code would make the document ask for a file
    // that no rule uses.
    sp::RuleSetCollection recorded;
  };
  // A geosite code that starts with ! or @, or has a blank inside, gives neither a rule nor a tag.
  // An @ later in the code is fine and stays part of the tag. Entries of the ext kind and texts
  // without a colon are skipped without an error.
  const Case cases[] = {
      {"full before domain in the input",
       {"full:a.example", "domain:a.example"},
       R"([{"domain_suffix":["a.example"]},{"domain":["a.example"]}])",
       {}},
      {"all five groups",
       {"geosite:category-games", "regexp:^x\\.com$", "keyword:tube", "full:b", "domain:c", "domain:d"},
       R"([{"domain_suffix":["c","d"]},{"domain":["b"]},{"domain_keyword":["tube"]},{"domain_regex":["^x\\.com$"]},
           {"rule_set":["geosite-category-games"]}])",
       {"geosite-category-games"}},
      {"invalid geosite codes record nothing", {"geosite:!cn", "geosite:@ads", "geosite:a b"}, "[]", {}},
      {"attribute in the code",
       {"geosite:category-games@cn"},
       R"([{"rule_set":["geosite-category-games@cn"]}])",
       {"geosite-category-games@cn"}},
      {"ext and texts without a colon", {"ext:file.dat:tag", "example.com"}, "[]", {}},
      {"empty", {}, "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collection for each row, since the builder adds to what it is given and the
    // comparison below is exact.
    sp::RuleSetCollection collection;
    EXPECT_EQ(sp::domain_rule_items(c.texts, collection), Value::parse(c.expected));
    EXPECT_EQ(collection, c.recorded);
  }
}

// The address counterpart of the domain groups: addresses first, then plain geoip sets, then
// negated ones. Bare addresses gain the full prefix, /32 for IPv4 and /128 for IPv6, and texts
// that are no address are dropped.
TEST(SingboxRuleItems, IpGroupsAndNegatedSets) {
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;
    std::string_view expected;
    sp::RuleSetCollection recorded;
  };
  // A negated code such as geoip:!ru becomes an "and" of two rules. The first matches the whole
  // IPv4 and IPv6 ranges, the second is the inverted set. Without the first, a destination known
  // only by its name would also satisfy the inversion, because it is not in the set either. The
  // tag recorded is the plain geoip-ru, as both forms need the same file.
  const Case cases[] = {
      {"addresses",
       {"10.0.0.0/8", "10.0.0.1", "2001:db8::1", "not-an-address"},
       R"([{"ip_cidr":["10.0.0.0/8","10.0.0.1/32","2001:db8::1/128"]}])",
       {}},
      {"geoip and its negation",
       {"geoip:!ru", "geoip:ru"},
       R"([{"rule_set":["geoip-ru"]},
           {"type":"logical","mode":"and","rules":[{"ip_cidr":["0.0.0.0/0","::/0"]},
                                                   {"rule_set":["geoip-ru"],"invert":true}]}])",
       {"geoip-ru"}},
      {"double negation and bad codes", {"geoip:!!ru", "geoip:", "geoip:r u"}, "[]", {}},
      {"tags recorded in input order",
       {"geoip:!us", "geoip:ru"},
       R"([{"rule_set":["geoip-ru"]},
           {"type":"logical","mode":"and","rules":[{"ip_cidr":["0.0.0.0/0","::/0"]},
                                                   {"rule_set":["geoip-us"],"invert":true}]}])",
       {"geoip-us", "geoip-ru"}},
      {"empty", {}, "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sp::RuleSetCollection collection;
    // Rules and tags can differ in order. For geoip:!us followed by geoip:ru the plain rule is
    // emitted first, yet geoip-us is recorded first, because recording follows the input.
    EXPECT_EQ(sp::ip_rule_items(c.texts, collection), Value::parse(c.expected));
    EXPECT_EQ(collection, c.recorded);
  }
}

TEST(SingboxRuleItems, BuiltInTagsAndTargets) {
  // Starts with a tag that is also among the codes, to show that a repeat is not recorded twice.
  sp::RuleSetCollection collection = {"geosite-private"};
  const std::string_view codes[] = {"private", "category-ru", "category-social-media-!cn"};
  // The returned list names the tags of the codes passed in, including the one already in the
  // collection, since the rule has to mention it either way. Built-in codes may carry an
  // exclamation mark in the middle.
  EXPECT_EQ(sp::geosite_tags(codes, collection),
            (std::vector<std::string>{"geosite-private", "geosite-category-ru", "geosite-category-social-media-!cn"}));
  EXPECT_EQ(collection,
            (sp::RuleSetCollection{"geosite-private", "geosite-category-ru", "geosite-category-social-media-!cn"}));
  // The same key and value are added to every rule of the list. Keeping the target apart from the
  // match lets one set of rule items serve both routing (outbound) and DNS (server).
  EXPECT_EQ(sp::with_target(Value::parse(R"([{"domain":["a"]},{"rule_set":["b"]}])"), "server", "dns-direct"),
            Value::parse(R"([{"domain":["a"],"server":"dns-direct"},{"rule_set":["b"],"server":"dns-direct"}])"));
}

}  // namespace

namespace {

using json::Value;
using options::RoutingMode;
using options::SingboxOptions;
namespace sp = singbox_proxy;

// The baseline for the document tests: global mode, no tun, three local inbounds. Both DNS servers
// are given by IP address, so no server needs a resolver of its own, and a test changes just the
// option it is about. The log level is in capitals on purpose, to pass through the level mapping.
SingboxOptions plain_options(RoutingMode mode = RoutingMode::global) {
  SingboxOptions o;
  o.listen = "127.0.0.1";
  o.socksPort = 2080;
  o.httpPort = 2081;
  o.probePort = 2082;
  o.route.mode = mode;
  o.remoteDns = "https://1.1.1.1/dns-query";
  o.directDns = "77.88.8.8";
  o.clashApiPort = 9090;
  // 32 characters is a length the controller accepts, and 'c' is a hex digit; a shorter secret
  // would remove the experimental section from the expected document.
  o.clashSecret = std::string(32, 'c');
  o.rulesDir = "C:\\Program Files\\Q58\\rules";
  o.logLevel = "WARNING";
  return o;
}

// Has no streamSettings, so the converted outbound has neither tls nor transport and the expected
// documents stay short. The server is given by name, which makes the DNS rule for server names
// matter.
Value vless_server() {
  return Value::parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"vpn.example","port":443,
                          "users":[{"id":"u"}]}]}})");
}

// The names are server host names that must be resolved outside the proxy; they are passed
// separately and are not read here from the outbound.
Value assemble(const SingboxOptions& o, std::vector<std::string> names = {}) {
  auto out = sp::singbox_outbound_from_server(vless_server(), "proxy");
  auto config = sp::assemble_singbox_proxy_config({*out}, names, o);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one. After a failure the caller gets a null Value. The error
  // text is read only when the check fails.
  EXPECT_TRUE(config.has_value()) << config.error();
  return config.value_or(Value());
}

// For tests that look at the rules alone; the collected tags and the final outbound are dropped.
Value route_rules(const SingboxOptions& o) {
  sp::RuleSetCollection c;
  return sp::singbox_route_rules(o, c).rules;
}

// The one full comparison of a document. The DNS rule for the server's own name is what lets the
// connection start: dns-remote is reached through the proxy, so resolving the proxy's address
// there would need the proxy to be up already.
TEST(SingboxProxyDocument, GlobalModeWithoutTun) {
  const Value config = assemble(plain_options(), {"vpn.example"});
  // The order of the route rules matters, as the first matching rule with an outbound decides. The
  // probe inbound goes to the proxy before anything else, so a probe tests the proxy even for a
  // private target. Sniffing comes before the rules that look at names. The geosite-private tag
  // used by a rule reappears under rule_set with the path of its local file.
  const Value expected = Value::parse(R"({
    "log": {"level": "warn", "timestamp": true},
    "dns": {"servers": [{"type": "https", "tag": "dns-remote", "server": "1.1.1.1", "server_port": 443,
                         "path": "/dns-query", "detour": "proxy"},
                        {"type": "udp", "tag": "dns-direct", "server": "77.88.8.8", "server_port": 53}],
            "rules": [{"domain": ["vpn.example"], "server": "dns-direct"}],
            "final": "dns-remote", "strategy": "ipv4_only"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080},
                 {"type": "http", "tag": "http-in", "listen": "127.0.0.1", "listen_port": 2081},
                 {"type": "socks", "tag": "probe-in", "listen": "127.0.0.1", "listen_port": 2082}],
    "outbounds": [{"type": "vless", "tag": "proxy", "server": "vpn.example", "server_port": 443, "uuid": "u"},
                  {"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"inbound": ["probe-in"], "outbound": "proxy"}, {"action": "sniff"},
                        {"ip_is_private": true, "outbound": "direct"},
                        {"rule_set": ["geosite-private"], "outbound": "direct"}],
              "final": "proxy", "default_domain_resolver": "dns-direct",
              "rule_set": [{"type": "local", "tag": "geosite-private", "format": "binary",
                            "path": "C:\\Program Files\\Q58\\rules\\geosite-private.srs"}]},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090",
                                   "secret": "cccccccccccccccccccccccccccccccc"}}
  })");
  EXPECT_EQ(config, expected) << config.dump(2);
}

// Levels are matched without regard to case. "warning" is turned into "warn", "none" replaces the
// level with a disabled flag, and an empty or unknown level falls back to warn so that the
// document stays valid.
TEST(SingboxProxyDocument, LogLevels) {
  struct Case {
    std::string_view level;
    std::string_view expected;
  };
  const Case cases[] = {
      {"WARNING", R"({"level":"warn","timestamp":true})"},
      {"Debug", R"({"level":"debug","timestamp":true})"},
      {"NONE", R"({"disabled":true})"},
      {"", R"({"level":"warn","timestamp":true})"},
      {"verbose", R"({"level":"warn","timestamp":true})"},
      {"panic", R"({"level":"panic","timestamp":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    SingboxOptions o = plain_options();
    o.logLevel = std::string(c.level);
    EXPECT_EQ(assemble(o).at("log"), Value::parse(c.expected));
  }
}

// Without an acceptable secret the whole experimental section is left out, rather than opening a
// controller with a weak one; the build itself still succeeds. 31 characters are too few, the
// second text is long enough but not hex, and 128 capital hex digits pass.
TEST(SingboxProxyDocument, ControllerNeedsAHexSecret) {
  SingboxOptions o = plain_options();
  o.clashSecret = std::string(31, 'c');
  EXPECT_FALSE(assemble(o).contains("experimental"));
  o.clashSecret = "not-a-hex-secret-not-a-hex-secret";
  EXPECT_FALSE(assemble(o).contains("experimental"));
  o.clashSecret = std::string(128, 'A');
  EXPECT_TRUE(assemble(o).contains("experimental"));
}

// DNS problems stop the build and come back as short codes, unlike the full sentences used for
// server refusals.
TEST(SingboxProxyDocument, DnsTextsThatFailTheBuild) {
  struct Case {
    std::string_view remote, direct, refusal;
  };
  // A remote server without a scheme is plain UDP and must be an IP address. The direct server
  // must be given by IP even over HTTPS, since it is the resolver that other names depend on and
  // has nothing to resolve its own name with. That last row has a good remote server, so the code
  // can come only from the direct one.
  const Case cases[] = {
      {"", "77.88.8.8", "dns_invalid"},
      {"tls://1.1.1.1", "77.88.8.8", "dns_dot_unsupported"},
      {"dns.example", "77.88.8.8", "dns_udp_needs_ip"},
      {"1.1.1.1", "https://dns.example/dns-query", "dns_direct_needs_ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    SingboxOptions o = plain_options();
    o.remoteDns = std::string(c.remote);
    o.directDns = std::string(c.direct);
    // No outbounds and no names are passed: the DNS texts are judged without them.
    const auto config = sp::assemble_singbox_proxy_config({}, {}, o);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.refusal);
  }
}

// An HTTPS server known by name has to be looked up first, and the direct resolver does that.
// Servers given by IP have no domain_resolver member, as the full document shows.
TEST(SingboxProxyDocument, RemoteServerByNameUsesTheDirectResolver) {
  SingboxOptions o = plain_options();
  o.remoteDns = "https://dns.example/dns-query";
  EXPECT_EQ(assemble(o).at("dns").at("servers").at(0).at("domain_resolver"), "dns-direct");
}

// Tun adds a fourth inbound and several rules whose places matter. The test first fills in the
// bypass list and the split list, then removes them step by step to see which rules go and which
// move up.
TEST(SingboxProxyDocument, TunInboundAndTunRules) {
  SingboxOptions o = plain_options();
  o.ipMode = options::IpMode::dual;
  // Three bypass forms are tried. The address with a leading blank and the IPv6 address end up in
  // route_exclude_address with full prefixes, while the /24 range appears neither there nor in the
  // rules. ipv6 is false, so the adapter gets an IPv4 address alone even though the IP mode is
  // dual.
  o.tun = options::TunPart{.interfaceName = "q58",
                           .mtu = 9000,
                           .split = options::SplitMode::only,
                           .apps = {"game.exe"},
                           .corePaths = {},
                           .bypassIps = {" 203.0.113.9", "198.51.100.0/24", "2001:db8::2"},
                           .games = false,
                           .ipv6 = false};
  const Value config = assemble(o);
  EXPECT_EQ(config.at("inbounds").size(), 4u);
  EXPECT_EQ(config.at("inbounds").at(3),
            Value::parse(R"({"type": "tun", "tag": "tun-in", "interface_name": "q58", "address": ["198.19.86.1/30"],
                             "mtu": 9000, "auto_route": true, "strict_route": true, "stack": "mixed",
                             "endpoint_independent_nat": true, "udp_timeout": "5m",
                             "route_exclude_address": ["203.0.113.9/32", "2001:db8::2/128"]})"));
  // With tun, routes of the system lead into the adapter. Detecting the real interface lets the
  // core's own connections leave through it instead of coming back in; the document without tun
  // has no such member.
  EXPECT_EQ(config.at("route").at("auto_detect_interface"), true);
  EXPECT_EQ(config.at("dns").at("strategy"), "prefer_ipv4");
  const Value rules = config.at("route").at("rules");
  // An entry with surrounding blanks is excluded from the adapter but gets no ip_cidr rule.
  EXPECT_EQ(rules.at(2), Value::parse(R"({"ip_cidr": ["2001:db8::2/128"], "outbound": "direct"})"));
  // DNS is taken over before the split rule, so queries from programs outside the list are
  // answered by the built-in DNS as well.
  EXPECT_EQ(rules.at(3), Value::parse(R"({"protocol": "dns", "action": "hijack-dns"})"));
  // Split mode "only" is written as its opposite: traffic from the adapter whose process is not on
  // the list goes direct, and listed programs fall through to the later rules. The pattern ignores
  // case, accepts the name with or without .exe, and needs a path separator or the start before
  // it, so a longer name ending in "game" does not match.
  EXPECT_EQ(rules.at(4), Value::parse(R"({"type": "logical", "mode": "and",
      "rules": [{"inbound": ["tun-in"]}, {"process_path_regex": ["(?i)(^|[\\\\/])game(\\.exe)?$"], "invert": true}],
      "outbound": "direct"})"));

  o.tun->bypassIps.clear();
  o.tun->apps.clear();
  o.tun->corePaths = {"C:\\cores\\xray.exe"};
  // Connections of the proxy cores must go direct, or the adapter would catch a core's own traffic
  // and feed it back. The pattern covers the full path from start to end with dots and backslashes
  // escaped, so another program with the same file name is not let through.
  EXPECT_EQ(route_rules(o).at(2),
            Value::parse(R"({"process_path_regex": ["(?i)^C:\\\\cores\\\\xray\\.exe$"], "outbound": "direct"})"));
  o.tun->corePaths.clear();
  // The split mode is still "only", but with an empty program list no split rule is made.
  // Otherwise the inverted match would send everything from the adapter direct.
  const Value bare = route_rules(o);
  EXPECT_EQ(bare.at(2), Value::parse(R"({"protocol": "dns", "action": "hijack-dns"})"));
  EXPECT_EQ(bare.at(3), Value::parse(R"({"ip_is_private": true, "outbound": "direct"})"));
}

TEST(SingboxProxyDocument, UserAndFragmentRules) {
  SingboxOptions o = plain_options();
  // The first two entries differ only in case and give a single rule item. The ext entry yields
  // nothing.
  o.route.customProxy = {"domain:Example.com", "domain:example.com", "geoip:us", "10.0.0.1", "ext:x.dat:y"};
  // The first name is also on the proxy list. Both rules are kept, but the proxy rules stand first
  // and therefore win.
  o.route.customDirect = {"domain:example.com", "full:bank.example"};
  // Gives two rules for the same names: one sets tls_fragment, the other picks the direct
  // outbound. The first is needed apart because route-options changes settings without ending the
  // search, so the second still applies.
  o.fragment =
      options::FragmentRule{.domains = {"blocked.example"}, .packets = "tlshello", .length = "1-3", .interval = "1"};
  const Value rules = route_rules(o);
  const Value expected_user = Value::parse(R"([
    {"domain_suffix": ["example.com"], "outbound": "proxy"},
    {"ip_cidr": ["10.0.0.1/32"], "outbound": "proxy"},
    {"rule_set": ["geoip-us"], "outbound": "proxy"},
    {"domain_suffix": ["example.com"], "outbound": "direct"},
    {"domain": ["bank.example"], "outbound": "direct"},
    {"domain_suffix": ["blocked.example"], "action": "route-options", "tls_fragment": true},
    {"domain_suffix": ["blocked.example"], "outbound": "direct"},
    {"ip_is_private": true, "outbound": "direct"}
  ])");
  // Skips the probe and sniff rules at 0 and 1 and takes the next eight, up to the private address
  // rule. That last one shows that user rules are asked before the built-in ones.
  EXPECT_EQ(Value(std::vector<Value>(rules.begin() + 2, rules.begin() + 10)), expected_user) << rules.dump(2);

  sp::RuleSetCollection c;
  // DNS rules follow the route rules by name, so that a name is resolved on the side its traffic
  // will take. The address and geoip entries have no counterpart here, because a query has no
  // destination address yet.
  const Value dns = sp::singbox_dns_rules({}, o, c).rules;
  EXPECT_EQ(dns, Value::parse(R"([
    {"domain_suffix": ["example.com"], "server": "dns-remote"},
    {"domain_suffix": ["example.com"], "server": "dns-direct"},
    {"domain": ["bank.example"], "server": "dns-direct"},
    {"domain_suffix": ["blocked.example"], "server": "dns-direct"}
  ])"));
}

std::vector<std::string> tags_of(const Value& rule) { return rule.at("rule_set").get<std::vector<std::string>>(); }

// Checks the plan of each routing mode by the position of its rules. Positions count from the
// front where the common rules lead, and from the back where the mode's last rules are the point,
// so new common rules disturb fewer checks.
TEST(SingboxProxyDocument, ModeRules) {
  // This list serves twice: as one rule in the middle of the smart plan and as the last rule of
  // blocked_only without calls.
  const std::vector<std::string> services = {"geosite-supercell",     "geosite-openai",  "geosite-anthropic",
                                             "geosite-google-gemini", "geosite-spotify", "geosite-netflix"};
  {
    SCOPED_TRACE("smart and panel are one plan");
    const Value smart = route_rules(plain_options(RoutingMode::smart));
    EXPECT_EQ(route_rules(plain_options(RoutingMode::panel)), smart);
    // Four common rules (probe, sniff, private addresses, private names), then six of the mode at
    // indexes 4 to 9.
    ASSERT_EQ(smart.size(), 4u + 6u);
    // The blocked lists stand before the rules for Russian zones and addresses at 8 and 9. In the
    // other order a blocked site hosted there would match as local first and go direct.
    EXPECT_EQ(smart.at(4), Value::parse(R"({"rule_set": ["geosite-ru-blocked"], "outbound": "proxy"})"));
    EXPECT_EQ(smart.at(5), Value::parse(R"({"rule_set": ["geoip-ru-blocked"], "outbound": "proxy"})"));
    EXPECT_EQ(tags_of(smart.at(6)), services);
    EXPECT_EQ(smart.at(8), Value::parse(R"({"domain_suffix": ["ru", "su", "xn--p1ai"], "outbound": "direct"})"));
    EXPECT_EQ(smart.at(9), Value::parse(R"({"rule_set": ["geoip-ru"], "outbound": "direct"})"));
    sp::RuleSetCollection c;
    const sp::DnsRules dns = sp::singbox_dns_rules({}, plain_options(RoutingMode::smart), c);
    EXPECT_EQ(dns.final_server, "dns-remote");
    EXPECT_EQ(dns.rules.size(), 4u);
    EXPECT_EQ(sp::singbox_route_rules(plain_options(RoutingMode::smart), c).final_outbound, "proxy");
  }
  {
    SCOPED_TRACE("global");
    sp::RuleSetCollection c;
    EXPECT_EQ(sp::singbox_route_rules(plain_options(), c).rules.size(), 4u);
    const sp::DnsRules dns = sp::singbox_dns_rules({}, plain_options(), c);
    // Everything goes to the final server here: no names were passed, and global mode adds no DNS
    // rules of its own.
    EXPECT_TRUE(dns.rules.empty());
    EXPECT_EQ(dns.final_server, "dns-remote");
  }
  {
    SCOPED_TRACE("blocked_only");
    SingboxOptions o = plain_options(RoutingMode::blocked_only);
    // Set explicitly both ways, so the test does not lean on the default of the option.
    o.route.callsViaVpn = false;
    sp::RuleSetCollection c;
    const sp::RouteRules off = sp::singbox_route_rules(o, c);
    EXPECT_EQ(off.final_outbound, "direct");
    EXPECT_EQ(tags_of(off.rules.back()), services);
    o.route.callsViaVpn = true;
    const Value on = route_rules(o);
    // Calls add two rules at the end: messenger address sets, then high UDP ports to whatever
    // address. The port rule is the broad one, so it comes last.
    EXPECT_EQ(on.back(), Value::parse(R"({"network": ["udp"], "port_range": ["50000:65535"], "outbound": "proxy"})"));
    EXPECT_EQ(tags_of(on.at(on.size() - 2)), (std::vector<std::string>{"geoip-telegram", "geoip-facebook"}));
    sp::RuleSetCollection d;
    const sp::DnsRules dns = sp::singbox_dns_rules({}, o, d);
    EXPECT_EQ(dns.final_server, "dns-direct");
    EXPECT_EQ(tags_of(dns.rules.back()).front(), "geosite-discord");
  }
  {
    SCOPED_TRACE("games");
    SingboxOptions o = plain_options(RoutingMode::games);
    const Value without_tun = route_rules(o);
    EXPECT_EQ(tags_of(without_tun.back()), (std::vector<std::string>{"geosite-category-games", "geosite-discord"}));
    EXPECT_EQ(without_tun.at(without_tun.size() - 2).at("rule_set"), Value::parse(R"(["geoip-ru"])"));
    // The games flag of tun puts one process rule between geoip-ru and the games list. The three
    // checks below count back from the end to show that its neighbours stay as they were.
    o.tun = options::TunPart{.interfaceName = "t", .mtu = 1500, .games = true};
    const Value with_tun = route_rules(o);
    const Value& process = with_tun.at(with_tun.size() - 2);
    // Compared with the shared function, not with a copied pattern, so both builders keep
    // recognising the same programs.
    EXPECT_EQ(process.at("process_path_regex").at(0), singbox::game_process_regex());
    EXPECT_EQ(process.at("outbound"), "proxy");
    EXPECT_EQ(with_tun.at(with_tun.size() - 3).at("rule_set"), Value::parse(R"(["geoip-ru"])"));
  }
  {
    SCOPED_TRACE("games_media");
    const Value rules = route_rules(plain_options(RoutingMode::games_media));
    EXPECT_EQ(tags_of(rules.back()),
              (std::vector<std::string>{"geoip-telegram", "geoip-facebook", "geoip-twitter", "geoip-netflix"}));
    EXPECT_EQ(tags_of(rules.at(rules.size() - 2)).size(), 11u);
  }
}

// The file list must match the tags that the document refers to, in the order in which the rules
// first use them; sing-box cannot load a document whose local rule set file is missing.
TEST(SingboxProxyDocument, RuleSetFiles) {
  SingboxOptions o = plain_options();
  EXPECT_EQ(sp::required_rule_set_files(o), (std::vector<std::string>{"geosite-private.srs"}));
  o.route.blockAds = true;
  EXPECT_EQ(sp::required_rule_set_files(o),
            (std::vector<std::string>{"geosite-category-ads-all.srs", "geosite-private.srs"}));
  const Value sets = assemble(o).at("route").at("rule_set");
  EXPECT_EQ(sets.at(0).at("tag"), "geosite-category-ads-all");
  EXPECT_EQ(sets.at(1).at("tag"), "geosite-private");

  o.route.mode = RoutingMode::blocked_only;
  o.route.customProxy = {"geosite:youtube", "geosite:openai"};
  const std::vector<std::string> files = sp::required_rule_set_files(o);
  EXPECT_EQ(files.front(), "geosite-youtube.srs");  // user rules come before the built-in ones
  // openai is named by the user and is also in the built-in services of this mode, yet its file is
  // listed once, at the user's earlier place.
  EXPECT_EQ(std::count(files.begin(), files.end(), "geosite-openai.srs"), 1);
  EXPECT_EQ(files.back(), "geoip-facebook.srs");

  // The join adds a separator only where one is needed and picks the style from the folder text. A
  // trailing backslash is not doubled, an empty folder leaves the bare file name, and "D:" stays
  // without a separator, since adding one would turn a drive-relative path into the drive's root.
  for (auto [dir, path] : {std::pair{"C:\\rules\\", "C:\\rules\\geosite-private.srs"},
                           std::pair{"", "geosite-private.srs"}, std::pair{"D:", "D:geosite-private.srs"},
                           // A local sing-box's folder, in this machine's own form.
                           std::pair{"/opt/q58/cores/rules", "/opt/q58/cores/rules/geosite-private.srs"}}) {
    SCOPED_TRACE(dir);
    SingboxOptions p = plain_options();
    p.rulesDir = dir;
    EXPECT_EQ(assemble(p).at("route").at("rule_set").at(0).at("path"), path);
  }
}

// A node is either a single server, possibly with extra outbounds, or a balancer. A chain cannot
// be carried over and is refused as a whole, while a balancer may lose members that do not
// convert.
TEST(SingboxProxyOutbounds, ChainsAndBalancers) {
  Node chained;
  chained.outbound = vless_server();
  chained.extraOutbounds = {Value::parse(R"({"protocol":"freedom","tag":"fragment"})")};
  EXPECT_EQ(sp::singbox_outbounds(chained).error(), "цепочки dialerProxy (fragment) есть только в Xray");

  // An empty tag means no tag member at all, not an empty one, so both unnamed and named members
  // can be made.
  auto member = [](std::string_view tag) {
    Value m = vless_server();
    if (!tag.empty()) m["tag"] = tag;
    return m;
  };
  Value broken = member("mine");
  broken["protocol"] = "socks";
  Node balanced;
  // "direct" and "proxy" are tags that the document itself uses, so members bearing them are
  // renamed by position to b-0 and b-2. The unnamed one becomes b-1, and the socks member is
  // skipped.
  balanced.balancer = Balancer{.outbounds = {member("direct"), member(""), member("proxy"), broken}};
  auto out = sp::singbox_outbounds(balanced);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ(out->at(0).at("tag"), "b-0");
  EXPECT_EQ(out->at(1).at("tag"), "b-1");
  EXPECT_EQ(out->at(2).at("tag"), "b-2");
  // The group takes the tag "proxy", so route rules and the DNS detour work the same for one
  // server or several. Its list must name exactly the members that were converted.
  EXPECT_EQ(out->at(3), Value::parse(R"({"type": "urltest", "tag": "proxy", "outbounds": ["b-0", "b-1", "b-2"],
                                          "url": "https://www.gstatic.com/generate_204", "interval": "3m"})"));

  balanced.balancer->outbounds = {member("a"), member("a")};
  out = sp::singbox_outbounds(balanced);
  ASSERT_TRUE(out.has_value());
  // The second "a" gets the number of its place in the list, which is 1, not a count of
  // duplicates.
  EXPECT_EQ(out->at(2).at("outbounds"), Value::parse(R"(["a", "b-1"])"));

  // A member's own tag may be the numbered tag a later member would get: each server keeps a tag
  // of its own, or sing-box keeps only one of the two.
  balanced.balancer->outbounds = {member("b-1"), member(""), member("b-2"), member("b-1")};
  out = sp::singbox_outbounds(balanced);
  ASSERT_TRUE(out.has_value());
  // Traced in order: the first member keeps b-1. The unnamed one at index 1 finds b-1 taken and
  // gets b-2. The third asks for b-2, finds it taken and moves on to b-3. The fourth, a second b-1
  // at index 3, finds b-3 taken too and ends as b-4.
  EXPECT_EQ(out->at(4).at("outbounds"), Value::parse(R"(["b-1", "b-2", "b-3", "b-4"])"));

  balanced.balancer->outbounds = {broken, Value::parse(R"({"protocol":"wireguard"})")};
  // When no member converts, the first member's reason is reported, not the WireGuard one that
  // follows. An empty list has a text of its own.
  EXPECT_EQ(sp::singbox_outbounds(balanced).error(), "протокол socks не поддерживается в sing-box");
  balanced.balancer->outbounds.clear();
  EXPECT_EQ(sp::singbox_outbounds(balanced).error(), "в балансировщике нет серверов");
}

}  // namespace

namespace {

using json::Value;
namespace sp = singbox_proxy;

constexpr std::string_view kRealityRefusal =
    "REALITY с серверами Xray 26.9.8+ в sing-box не работает — его поднимает Xray";

// The address is pasted into the JSON text unescaped, so it must hold no quotes or backslashes.
Value reality_server(std::string_view address) {
  return Value::parse(R"({"protocol":"vless","settings":{"vnext":[{"address":")" + std::string(address) +
                      R"(","port":443,"users":[{"id":"u"}]}]},
                          "streamSettings":{"security":"reality","realitySettings":{"publicKey":"k"}}})");
}

// A small set of options that builds without refusals; ports and the controller secret keep their
// defaults, as these tests look at the node and not at the inbounds.
options::SingboxOptions proxy_options() {
  options::SingboxOptions o;
  o.listen = "127.0.0.1";
  o.route.mode = options::RoutingMode::global;
  o.remoteDns = "1.1.1.1";
  o.directDns = "8.8.8.8";
  o.logLevel = "info";
  return o;
}

// Building and checking are separate decisions. The builder converts a REALITY server without
// complaint, and check_node_for_singbox is what refuses it, so code that chooses an engine has to
// ask the check and cannot rely on the build failing.
TEST(SingboxProxyBuild, RealityConvertsButTheNodeCheckSendsItToXray) {
  Node node;
  node.address = "vpn.example";
  node.outbound = reality_server("vpn.example");
  const auto config = sp::build_singbox_proxy_config(node, proxy_options());
  ASSERT_TRUE(config.has_value()) << config.error();
  const Value& tls = config->at("outbounds").at(0).at("tls");
  EXPECT_EQ(tls.at("reality").at("enabled"), true);
  EXPECT_EQ(tls.at("reality").at("public_key"), "k");
  EXPECT_EQ(sp::check_node_for_singbox(node), std::string(kRealityRefusal));

  Node plain;
  plain.address = "vpn.example";
  plain.outbound = Value::parse(R"({"protocol":"trojan","settings":{"address":"vpn.example","port":443,"password":"p"},
                                    "streamSettings":{"security":"tls"}})");
  EXPECT_EQ(sp::check_node_for_singbox(plain), std::nullopt);
  // One REALITY member refuses the whole node, although the node's main outbound and the first
  // member pass on their own.
  plain.balancer = Balancer{.outbounds = {plain.outbound.tree(), reality_server("203.0.113.4")}};
  EXPECT_EQ(sp::check_node_for_singbox(plain), std::string(kRealityRefusal));
}

TEST(SingboxProxyBuild, ServerNamesResolveDirectlyAndRefusalsComeInOrder) {
  Node node;
  node.address = "vpn.example";
  node.outbound =
      Value::parse(R"({"protocol":"trojan","settings":{"address":"vpn.example","port":443,"password":"p"}})");
  Value member = node.outbound.tree();
  member["settings"]["address"] = "203.0.113.4";
  Value named = node.outbound.tree();
  named["settings"]["address"] = "edge.example";
  // One member has an IP address and the other a name. The DNS rule below lists the node's name
  // and the second member's name; the IP address is left out, as there is nothing to resolve.
  node.balancer = Balancer{.outbounds = {member, named}};
  const auto config = sp::build_singbox_proxy_config(node, proxy_options());
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->at("dns").at("rules").at(0),
            Value::parse(R"({"domain": ["vpn.example", "edge.example"], "server": "dns-direct"})"));

  Node chained = node;
  chained.balancer.reset();
  chained.extraOutbounds = {Value::parse(R"({"protocol":"freedom","tag":"frag"})")};
  // Two problems at once, a chain and a DNS text that is not supported, to show which one is
  // reported. The server's refusal comes first; the DNS code appears further down, once the node
  // itself is fine.
  options::SingboxOptions bad_dns = proxy_options();
  bad_dns.remoteDns = "tls://1.1.1.1";
  EXPECT_EQ(sp::build_singbox_proxy_config(chained, bad_dns).error(),
            "цепочки dialerProxy (fragment) есть только в Xray");
  EXPECT_EQ(sp::check_node_for_singbox(chained), "цепочки dialerProxy (fragment) есть только в Xray");
  EXPECT_EQ(sp::build_singbox_proxy_config(node, bad_dns).error(), "dns_dot_unsupported");
}

}  // namespace

namespace {

namespace sp = singbox_proxy;

// Three of the parameters are plain strings in a row: packets, length, interval. The compiler will
// not notice if they are swapped.
options::FragmentRule fragment(std::vector<std::string> domains, std::string packets, std::string length,
                               std::string interval) {
  return {.domains = std::move(domains),
          .packets = std::move(packets),
          .length = std::move(length),
          .interval = std::move(interval)};
}

// The check accepts a rule only when it is already in normal form; it does not repair anything. A
// single bad entry among the domains fails the whole rule.
TEST(FragmentRuleCheck, OnlyTheNormalFormPasses) {
  const std::vector<std::string> domains = {"domain:example.com", "geosite:youtube", "full:a.example.org"};
  struct Case {
    std::string_view name;
    options::FragmentRule rule;
    bool normal;
  };
  // The rows mark the bounds: packets start at 1 or are "tlshello", length goes up to 1000, and
  // interval runs from 0 to 200. A single number stands for a range, a reversed range fails, and
  // blanks are not trimmed. An empty domain list is still normal.
  const Case cases[] = {
      {"ranges within bounds", fragment(domains, "1-3", "100-200", "10-20"), true},
      {"tlshello", fragment(domains, "tlshello", "100-200", "10-20"), true},
      {"single numbers", fragment(domains, "5", "1000", "0"), true},
      {"packets from 0", fragment(domains, "0-3", "100-200", "10-20"), false},
      {"length above 1000", fragment(domains, "tlshello", "5000-6000", "10-20"), false},
      {"interval above 200", fragment(domains, "1-3", "100-200", "10-201"), false},
      {"reversed range", fragment(domains, "3-1", "100-200", "10-20"), false},
      // The three travel as one text: a separator inside one shifts the others.
      {"separator inside packets", fragment(domains, "1;3", "100-200", "10-20"), false},
      {"blank around a range", fragment(domains, " 1-3", "100-200", "10-20"), false},
      {"a domain that is no domain rule", fragment({"domain:example.com", "10.0.0.0/8"}, "1-3", "100-200", "10-20"),
       false},
      {"ext rule", fragment({"ext:geo.dat:x"}, "1-3", "100-200", "10-20"), false},
      {"no domains", fragment({}, "1-3", "100-200", "10-20"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sp::check_fragment_rule(c.rule), c.normal);
  }
}

TEST(FragmentRuleCheck, NormalFormTakesDefaultsAndAtMost200Domains) {
  // A bad part is replaced by its default, not moved to the nearest bound: length "5000-6000"
  // becomes "100-200", not "1000", and interval "x" becomes "10-20". Good parts stay as they are.
  const auto normal = sp::normal_fragment_rule(fragment({}, "tlshello", "5000-6000", "x"));
  EXPECT_EQ(normal.packets, "tlshello");
  EXPECT_EQ(normal.length, "100-200");
  EXPECT_EQ(normal.interval, "10-20");
  EXPECT_EQ(sp::normal_fragment_rule(fragment({}, "0-3", "1-2", "3-4")).packets, "tlshello");

  // One above the limit of 200, then exactly at it. The entries are all the same, so the limit
  // counts entries and not distinct names.
  std::vector<std::string> many(201, "domain:example.com");
  EXPECT_FALSE(sp::check_fragment_rule(fragment(many, "1-3", "100-200", "10-20")));
  many.pop_back();
  EXPECT_TRUE(sp::check_fragment_rule(fragment(many, "1-3", "100-200", "10-20")));
  // Every normal form is its own normal form.
  const auto again = sp::normal_fragment_rule(fragment({"Example.COM", "geosite:x"}, "2", ";", ""));
  // The input has a name without a prefix, a separator as length and an empty interval. Its normal
  // form must pass the check, or a saved rule would be judged broken when it is read back.
  EXPECT_TRUE(sp::check_fragment_rule(again));
}

}  // namespace
