/*
 * Tests the conversion of Xray outbounds into sing-box ones and the small functions it rests on.
 * singbox_outbound_from_server returns either the finished outbound or a refusal text, for
 * settings that are incomplete or not supported; the first two tests cover these two ends with
 * tables of JSON. The next ones take the readers for early data, bandwidth and JSON members one by
 * one. The last group turns routing rule texts into sing-box rule items, with the rule set tags in
 * use gathered in a collection the caller passes in.
 */
#include "core/singbox_proxy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using json::Value;
namespace sp = singbox_proxy;

Value parse(std::string_view text) { return Value::parse(text); }

// Builds a VLESS outbound around two pieces of JSON, a user and the stream settings, with a fixed
// server and port. Both are pasted in as text, so they have to be valid JSON; the default {} means
// no transport and no TLS.
Value vless(std::string_view user, std::string_view stream = "{}") {
  return parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,"users":[)" +
               std::string(user) + R"(]}]},"streamSettings":)" + std::string(stream) + "}");
}

// Rows with more than one gap fix the order of the checks. The dialer chain has no address yet is
// refused for the chain, and the port rows have no password yet are refused for the port. So the
// chain comes before the address, and address and port come before the credentials.
TEST(SingboxConversion, RefusalsNameWhatOnlyXrayCarries) {
  struct Case {
    std::string_view name;
    Value outbound;
    // Compared word for word. The row without a protocol has two blanks in a row, since the
    // missing name is put in as empty text.
    std::string_view refusal;
  };
  // A vnext list that is present but empty wins over the flat address beside it. The port has to
  // be a JSON integer from 1 to 65535, so "443", 443.5 and 65536 count as no port. In the hysteria
  // finalmask row the empty udp list and quicParams pass, and the filled tcp list is what gets
  // refused.
  const Case cases[] = {
      {"wireguard", parse(R"({"protocol":"wireguard","settings":{"address":"a","port":1}})"),
       "WireGuard поднимает только Xray"},
      {"dialer chain", parse(R"({"protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"frag"}}})"),
       "цепочки dialerProxy (fragment) есть только в Xray"},
      {"no address", parse(R"({"protocol":"trojan","settings":{"servers":[{"address":"  ","port":1}]}})"),
       "нет адреса сервера"},
      {"empty vnext hides the address",
       parse(R"({"protocol":"vless","settings":{"vnext":[],"address":"a","port":1}})"), "нет адреса сервера"},
      {"port as text", parse(R"({"protocol":"trojan","settings":{"address":"a","port":"443"}})"), "нет порта"},
      {"port 0", parse(R"({"protocol":"trojan","settings":{"address":"a","port":0}})"), "нет порта"},
      {"port 65536", parse(R"({"protocol":"trojan","settings":{"address":"a","port":65536}})"), "нет порта"},
      {"fractional port", parse(R"({"protocol":"trojan","settings":{"address":"a","port":443.5}})"), "нет порта"},
      {"negative port", parse(R"({"protocol":"trojan","settings":{"address":"a","port":-1}})"), "нет порта"},
      {"hysteria v1", parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1,"version":1}})"),
       "Hysteria первой версии не поддерживается"},
      {"hysteria pin",
       parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1},
                 "streamSettings":{"tlsSettings":{"pinnedPeerCertSha256":"ab"}}})"),
       "закреплённый сертификат сервера есть только в Xray"},
      {"hysteria finalmask member",
       parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1},
                 "streamSettings":{"finalmask":{"tcp":[1],"quicParams":{},"udp":[]}}})"),
       "finalmask.tcp есть только в Xray"},
      {"two udp masks",
       parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1},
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
      {"ss over ws",
       parse(R"({"protocol":"shadowsocks","settings":{"address":"a","port":1,"method":"m","password":"p"},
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
      {"vless empty users",
       parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[]}]}})"), "vless: нет id"},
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
    // The dump is read only when the assertion fails, which is when a value exists. Stopping here
    // matters as well, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(out.has_value()) << out->dump();
    EXPECT_EQ(out.error(), c.refusal);
  }
}

TEST(SingboxConversion, ConvertsWhatSingboxCarries) {
  struct Case {
    std::string_view name;
    Value outbound;
    Value expected;
  };
  // Some inputs change on the way. The ws path /ws?ed=2048 becomes /ws with max_early_data 2048,
  // and alpn h2 over ws becomes http/1.1. An alterId of -3 is raised to 0. For Hysteria auth wins
  // over password and brutalUp over up, so 100 mbps beats 1.5g. A version given as the text "1" is
  // not taken for version 1, and the empty tcp list and the false member of finalmask count as
  // unset.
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
      {"vmess grpc",
       parse(R"({"protocol":"vmess","settings":{"vnext":[{"address":"a","port":2,"users":[{"id":"i","alterId":-3}]}]},
                 "streamSettings":{"network":"gun","security":"tls",
                   "tlsSettings":{"alpn":["h2"],"fingerprint":"Firefox"},
                   "grpcSettings":{"serviceName":"svc","authority":"auth.example"}}})"),
       parse(R"({"type":"vmess","tag":"proxy","server":"a","server_port":2,"uuid":"i","security":"auto","alter_id":0,
                 "transport":{"type":"grpc","service_name":"svc"},
                 "tls":{"enabled":true,"server_name":"auth.example","alpn":["h2"],
                        "utls":{"enabled":true,"fingerprint":"firefox"}}})")},
      {"httpupgrade",
       parse(R"({"protocol":"vless","settings":{"address":"a","port":3,"id":"u"},
                 "streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"path":"?ed=2048","host":"h"}}})"),
       parse(R"({"type":"vless","tag":"proxy","server":"a","server_port":3,"uuid":"u",
                 "transport":{"type":"httpupgrade","path":"/","host":"h"}})")},
      {"shadowsocks plain in capitals",
       parse(R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"a","port":4,"method":"PLAIN","password":"p"}]},
                 "streamSettings":{"network":"TCP","security":"none"}})"),
       parse(R"({"type":"shadowsocks","tag":"proxy","server":"a","server_port":4,"method":"none","password":"p"})")},
      {"shadowsocks renames chacha",
       parse(R"({"protocol":"shadowsocks","settings":{"address":"a","port":4,"method":"XChaCha20-Poly1305","password":"p"}})"),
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
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.expected) << out->dump();
  }
}

TEST(SingboxConversion, EarlyDataLeavesTheOtherQueryPieces) {
  struct Case {
    std::string_view path;
    sp::EarlyData expected;
  };
  // The ed pieces leave the query and the others stay: /ws?ed=2048&x=1 gives /ws?x=1 and 2048. An
  // empty path becomes /. Two ed pieces are both removed and the later one counts, 9 here. A value
  // that is no number or needs more than 32 bits, as 4294967296 does, stays in the path as
  // ordinary text with a count of 0.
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
    EXPECT_EQ(sp::split_early_data(c.path), c.expected);
  }
}

// Reads a number with an optional unit, outer blanks and case ignored, and returns whole megabits
// per second: 1.5g is 1500, 1 t is 1000000.
TEST(SingboxConversion, BandwidthInWholeMegabits) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> expected;
  };
  // Small positive speeds are lifted to 1, but zero is not: 0 mbps gives no value, the same as
  // text that cannot be read. A number too large for the result is held at the maximum rather than
  // wrapped.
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
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(sp::bandwidth_mbps(c.text), c.expected);
  }
}

TEST(SingboxConversion, SmallReaders) {
  // An absent or unknown fingerprint falls back to chrome; none, in whatever case, switches it
  // off, which the conversion above shows as a tls object without utls.
  EXPECT_EQ(sp::utls_fingerprint(std::nullopt), "chrome");
  EXPECT_EQ(sp::utls_fingerprint("NONE"), std::nullopt);
  EXPECT_EQ(sp::utls_fingerprint("Safari"), "safari");
  EXPECT_EQ(sp::utls_fingerprint("hellogolang"), "chrome");
  // Null, false, an empty list and empty text mean not set, while the number 0 does count as set.
  // The finalmask rows above agree: an empty tcp list does not cause a refusal, a filled one does.
  EXPECT_FALSE(sp::json_is_set(Value()));
  EXPECT_FALSE(sp::json_is_set(Value(false)));
  EXPECT_TRUE(sp::json_is_set(Value(0)));
  EXPECT_FALSE(sp::json_is_set(Value::array()));
  EXPECT_FALSE(sp::json_is_set(Value("")));
  // Unlike the fingerprint, this compares the exact spelling, so None is kept as a real value.
  EXPECT_EQ(sp::not_none("none"), std::nullopt);
  EXPECT_EQ(sp::not_none("None"), "None");
  // An empty list gives null and not the settings themselves, in line with the refusal row where
  // an empty vnext hides a flat address.
  EXPECT_EQ(sp::server_entry(parse(R"({"servers":[]})")), Value());
  // Without a users list the object itself stands in for the user, as in the flat settings of the
  // httpupgrade row.
  EXPECT_EQ(sp::first_user(parse(R"({"id":"x"})")), parse(R"({"id":"x"})"));
  EXPECT_EQ(sp::json_text(parse(R"({"a":" b "})"), "a"), "b");
  // Asked for a member of something that is no object, json_text returns nothing and does not
  // throw.
  EXPECT_EQ(sp::json_text(Value("str"), "a"), std::nullopt);
}

// Puts a wrong type at one level after another, from the whole document down to a single user or
// mask. The result is dropped; the check is that no exception leaves the function.
TEST(SingboxConversion, HostileShapesAreRefusedNotCrashed) {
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

// Rule texts are gathered by prefix and come out as up to five items in a fixed order: suffix,
// full domain, keyword, regexp, rule sets. The input order holds inside an item, as c and d show,
// but not between items.
TEST(SingboxRuleItems, DomainGroupsInFixedOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;
    std::string_view expected;
    sp::RuleSetCollection recorded;
  };
  // A geosite code becomes the tag geosite- plus the code, with an attribute such as @cn kept. A
  // code that begins with ! or @ or contains a blank gives neither an item nor a tag. Texts
  // without a prefix are left out as well, so a bare example.com has to be normalised to
  // domain:example.com first.
  const Case cases[] = {
      {"full before domain in the input", {"full:a.example", "domain:a.example"},
       R"([{"domain_suffix":["a.example"]},{"domain":["a.example"]}])", {}},
      {"all five groups",
       {"geosite:category-games", "regexp:^x\\.com$", "keyword:tube", "full:b", "domain:c", "domain:d"},
       R"([{"domain_suffix":["c","d"]},{"domain":["b"]},{"domain_keyword":["tube"]},{"domain_regex":["^x\\.com$"]},
           {"rule_set":["geosite-category-games"]}])",
       {"geosite-category-games"}},
      {"invalid geosite codes record nothing", {"geosite:!cn", "geosite:@ads", "geosite:a b"}, "[]", {}},
      {"attribute in the code", {"geosite:category-games@cn"}, R"([{"rule_set":["geosite-category-games@cn"]}])",
       {"geosite-category-games@cn"}},
      {"ext and texts without a colon", {"ext:file.dat:tag", "example.com"}, "[]", {}},
      {"empty", {}, "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row: the function adds to the collection, and tags of an earlier row would show
    // up in the comparison.
    sp::RuleSetCollection collection;
    EXPECT_EQ(sp::domain_rule_items(c.texts, collection), Value::parse(c.expected));
    EXPECT_EQ(collection, c.recorded);
  }
}

TEST(SingboxRuleItems, IpGroupsAndNegatedSets) {
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;
    std::string_view expected;
    sp::RuleSetCollection recorded;
  };
  // A negated set becomes a logical item that joins the whole IPv4 and IPv6 range with the
  // inverted set. It comes after the plain sets whatever the input order, yet the tags are
  // recorded as read: geoip:!us before geoip:ru records us first. A set used both ways is recorded
  // once.
  const Case cases[] = {
      {"addresses", {"10.0.0.0/8", "10.0.0.1", "2001:db8::1", "not-an-address"},
       R"([{"ip_cidr":["10.0.0.0/8","10.0.0.1/32","2001:db8::1/128"]}])", {}},
      {"geoip and its negation", {"geoip:!ru", "geoip:ru"},
       R"([{"rule_set":["geoip-ru"]},
           {"type":"logical","mode":"and","rules":[{"ip_cidr":["0.0.0.0/0","::/0"]},
                                                   {"rule_set":["geoip-ru"],"invert":true}]}])",
       {"geoip-ru"}},
      {"double negation and bad codes", {"geoip:!!ru", "geoip:", "geoip:r u"}, "[]", {}},
      {"tags recorded in input order", {"geoip:!us", "geoip:ru"},
       R"([{"rule_set":["geoip-ru"]},
           {"type":"logical","mode":"and","rules":[{"ip_cidr":["0.0.0.0/0","::/0"]},
                                                   {"rule_set":["geoip-us"],"invert":true}]}])",
       {"geoip-us", "geoip-ru"}},
      {"empty", {}, "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sp::RuleSetCollection collection;
    EXPECT_EQ(sp::ip_rule_items(c.texts, collection), Value::parse(c.expected));
    EXPECT_EQ(collection, c.recorded);
  }
}

TEST(SingboxRuleItems, BuiltInTagsAndTargets) {
  // Starts with a tag already present: geosite_tags still returns it for private but does not
  // record it a second time.
  sp::RuleSetCollection collection = {"geosite-private"};
  const std::string_view codes[] = {"private", "category-ru", "category-social-media-!cn"};
  EXPECT_EQ(sp::geosite_tags(codes, collection),
            (std::vector<std::string>{"geosite-private", "geosite-category-ru", "geosite-category-social-media-!cn"}));
  EXPECT_EQ(collection, (sp::RuleSetCollection{"geosite-private", "geosite-category-ru",
                                               "geosite-category-social-media-!cn"}));
  // Sets the same key and value on each item of the list, so both match items here point to
  // dns-direct.
  EXPECT_EQ(sp::with_target(Value::parse(R"([{"domain":["a"]},{"rule_set":["b"]}])"), "server", "dns-direct"),
            Value::parse(R"([{"domain":["a"],"server":"dns-direct"},{"rule_set":["b"],"server":"dns-direct"}])"));
}

}  // namespace
