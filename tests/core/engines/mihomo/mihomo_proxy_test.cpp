/*
 * Checks how an Xray-style server outbound becomes a mihomo proxy entry, or is refused with a
 * Russian message. The builders at the top assemble outbound JSON from fragments, and the tests
 * pass it to mihomo_proxy_from_server. One path keeps just the error text through refusal_of; the
 * other compares the resulting object, with transport_keys stripping the common keys where only
 * transport and TLS matter. Where an object is compared whole, an extra key fails the row just as
 * a missing one does. The last test calls the small value readers directly. Tests share no state
 * and can run in any order.
 */
#include "core/engines/mihomo/mihomo_proxy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using json::Value;
using options::IpMode;

Value parse(std::string_view text) { return Value::parse(text); }

// An outbound of `protocol` at example.com:443 with `server` members and `stream` settings.
Value outbound(std::string_view protocol, std::string_view server, std::string_view stream = "{}") {
  // Doubled braces are literal braces to fmt, and the single pairs take the arguments. `server` is
  // pasted right after a comma, so it must hold at least one member or the JSON is broken; rows
  // that need no real member pass "x":1 for that reason.
  return parse(fmt::format(R"({{"protocol":"{}","settings":{{"servers":[{{"address":"example.com","port":443,{}}}]}},
                               "streamSettings":{}}})",
                           protocol, server, stream));
}
// Takes the stream settings first, the reverse of outbound, because most callers vary only those.
// The default user has just an id, the one member a VLESS user cannot do without here: the "vless
// no id" row is refused when it is empty.
Value vless(std::string_view stream, std::string_view user = R"("id":"u")") {
  // In the triple braces the outer two on each side print one literal brace and the inner pair
  // takes `user`, so the default gives "users":[{"id":"u"}].
  return outbound("vless", fmt::format(R"("users":[{{{}}}])", user), stream);
}

// Reduces the result to its error text. An accepted outbound gives an empty string, which matches
// no row of the Refusals table because each of them expects a message, so a wrongly accepted
// server shows up as a plain mismatch.
std::string refusal_of(const Value& out) {
  auto r = mihomo::mihomo_proxy_from_server(out, "proxy", IpMode::ipv4);
  return r ? "" : r.error();
}

// Every row must be refused, and with exactly the expected text, so the table also fixes which
// check speaks first. The dialer chain row has no address either, yet the chain is reported; the
// trojan row without a password has no TLS either, yet the password is reported. Moving a check in
// the converter can change these answers.
TEST(MihomoProxy, Refusals) {
  struct Case {
    std::string_view name;
    Value outbound;
    // The full message, compared byte for byte. Names taken from the input are part of it:
    // security is lower-cased first (XTLS becomes xtls), a network name is quoted as written
    // (mKCP), and a missing protocol leaves two spaces in a row.
    std::string_view refusal;
  };
  // Ports must be JSON integers from 1 to 65535, so 0, 65536, -1 and the text "443" give the same
  // message. An address of one space counts as none. For Hysteria the finalmask lists are looked
  // into, while for VLESS the presence of a member is enough to refuse. The download settings of
  // XHTTP go through the same chain, security and REALITY checks as the main stream, hence the
  // repeated messages at the end.
  const Case cases[] = {
      {"wireguard", parse(R"({"protocol":"wireguard","settings":{"address":"a","port":1}})"),
       "WireGuard поднимает только Xray"},
      {"dialer chain", parse(R"({"protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"f"}}})"),
       "цепочки dialerProxy (fragment) есть только в Xray"},
      {"no address", parse(R"({"protocol":"trojan","settings":{"address":" ","port":1}})"), "нет адреса сервера"},
      {"port 0", parse(R"({"protocol":"trojan","settings":{"address":"a","port":0}})"), "нет порта"},
      {"port 65536", parse(R"({"protocol":"trojan","settings":{"address":"a","port":65536}})"), "нет порта"},
      {"port as text", parse(R"({"protocol":"trojan","settings":{"address":"a","port":"443"}})"), "нет порта"},
      {"negative port", parse(R"({"protocol":"trojan","settings":{"address":"a","port":-1}})"), "нет порта"},
      {"hysteria v1", parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1,"version":1}})"),
       "Hysteria первой версии не поддерживается"},
      {"hysteria final mask member", outbound("hysteria", R"("x":1)", R"({"finalmask":{"tcp":[1],"udp":[]}})"),
       "finalmask.tcp есть только в Xray"},
      {"hysteria other udp mask", outbound("hysteria", R"("x":1)", R"({"finalmask":{"udp":[{"type":"xor"}]}})"),
       "маски UDP, кроме одной salamander, есть только в Xray"},
      // any member at all, even an empty list, is a mask mihomo cannot apply
      {"final mask on vless", vless(R"({"finalmask":{"udp":[]}})"), "finalmask есть только в Xray"},
      {"unknown protocol", outbound("socks", R"("x":1)"), "протокол socks не поддерживается в Mihomo"},
      {"missing protocol", parse(R"({"settings":{"address":"a","port":1}})"), "протокол  не поддерживается в Mihomo"},
      {"ss no method", outbound("shadowsocks", R"("password":"p")"), "shadowsocks: нет метода"},
      {"ss no password", outbound("shadowsocks", R"("method":"aes-128-gcm")"), "shadowsocks: нет пароля"},
      {"ss over ws", outbound("shadowsocks", R"("method":"m","password":"p")", R"({"network":"ws"})"),
       "Shadowsocks поверх транспорта Xray в Mihomo не поддерживается"},
      {"ss over tls", outbound("shadowsocks", R"("method":"m","password":"p")", R"({"security":"tls"})"),
       "Shadowsocks поверх транспорта Xray в Mihomo не поддерживается"},
      {"trojan no password", outbound("trojan", R"("x":1)"), "trojan: нет пароля"},
      {"trojan without tls", outbound("trojan", R"("password":"p")", R"({"security":"none"})"),
       "Trojan без TLS в Mihomo не поддерживается"},
      {"vmess no id", outbound("vmess", R"("users":[{}])"), "vmess: нет id"},
      {"vless no id", vless("{}", R"("id":"")"), "vless: нет id"},
      {"vless direct flow", vless("{}", R"("id":"u","flow":"xtls-rprx-direct")"),
       "flow xtls-rprx-direct не поддерживается в Mihomo"},
      {"unknown security", vless(R"({"security":"XTLS"})"), "тип защиты xtls не поддерживается в Mihomo"},
      {"reality pq", vless(R"({"security":"reality","realitySettings":{"publicKey":"k","mldsa65Verify":"x"}})"),
       "REALITY с mldsa65Verify есть только в Xray"},
      {"reality no key", vless(R"({"security":"reality","realitySettings":{}})"), "reality: нет публичного ключа"},
      {"kcp", vless(R"({"network":"mKCP"})"), "транспорт mKCP есть только в Xray"},
      {"quic", vless(R"({"network":"quic"})"), "транспорт quic не поддерживается в Mihomo"},
      {"http network", vless(R"({"network":"http"})"), "транспорт http не поддерживается в Mihomo"},
      {"tcp mask", vless(R"({"tcpSettings":{"header":{"type":"srtp"}}})"),
       "маскировка TCP «srtp» в Mihomo не поддерживается"},
      {"http mask on trojan",
       outbound("trojan", R"("password":"p")", R"({"security":"tls","rawSettings":{"header":{"type":"http"}}})"),
       "маскировка TCP «http» в Mihomo не поддерживается"},
      {"xhttp on vmess", outbound("vmess", R"("users":[{"id":"u"}])", R"({"network":"xhttp"})"),
       "XHTTP для vmess в Mihomo не поддерживается (только VLESS)"},
      {"xhttp stream-one download",
       vless(R"({"network":"xhttp","xhttpSettings":{"mode":"stream-one","downloadSettings":{}}})"),
       "XHTTP stream-one с downloadSettings в Mihomo не поддерживается"},
      {"xhttp download chain",
       vless(R"({"network":"xhttp","xhttpSettings":{"downloadSettings":{"sockopt":{"dialerProxy":"f"}}}})"),
       "цепочки dialerProxy (fragment) есть только в Xray"},
      {"xhttp download security",
       vless(R"({"network":"xhttp","xhttpSettings":{"downloadSettings":{"security":"Quic"}}})"),
       "тип защиты quic не поддерживается в Mihomo"},
      {"xhttp download reality",
       vless(R"({"network":"xhttp","xhttpSettings":{"downloadSettings":{"security":"reality"}}})"),
       "reality: нет публичного ключа"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // every message that changed.
    EXPECT_EQ(refusal_of(c.outbound), c.refusal);
  }
}

// Covers the keys that depend on the protocol. Names are normalised on the way: AES-128-GCM is
// lower-cased, the VMess cipher aes-256-gcm is not accepted and becomes auto, and Shadowsocks
// plain becomes none. Values that mean "off" are dropped, as with VLESS encryption none, and the
// -udp443 ending is cut from the vision flow.
TEST(MihomoProxy, Protocols) {
  struct Case {
    std::string_view name;
    Value outbound;
    // Varied between rows because it decides ip-version: dual gives ipv4-prefer, while ipv4 and
    // ipv6 keep their own names.
    IpMode mode;
    // JSON text that is parsed before comparing, so the order of members and the line breaks
    // inside it do not matter.
    std::string_view expected;
  };
  // Bandwidth always ends up as text in Mbps: "1 gbps" becomes "1000 Mbps", a bare number is taken
  // as bits per second so 100000000 becomes "100 Mbps", and a tiny 100 is raised to "1 Mbps"
  // instead of vanishing as zero. Shadowsocks reads uot from the settings or from the server
  // entry, and uses version 2 unless UoTVersion says otherwise. Trojan over TLS takes its sni from
  // the address when no name is given, but over REALITY the sni stays empty.
  const Case cases[] = {
      {"vmess cipher upper case", outbound("vmess", R"("users":[{"id":"u","alterId":2,"security":"AES-128-GCM"}])"),
       IpMode::dual,
       R"({"alterId":2,"cipher":"aes-128-gcm","ip-version":"ipv4-prefer","name":"proxy","packet-encoding":"xudp",
           "port":443,"server":"example.com","type":"vmess","udp":true,"uuid":"u"})"},
      {"vmess unknown cipher", outbound("vmess", R"("users":[{"id":"u","security":"aes-256-gcm"}])"), IpMode::ipv6,
       R"({"alterId":0,"cipher":"auto","ip-version":"ipv6","name":"proxy","packet-encoding":"xudp",
           "port":443,"server":"example.com","type":"vmess","udp":true,"uuid":"u"})"},
      {"vless vision udp443 and encryption none",
       vless("{}", R"("id":"u","flow":"xtls-rprx-vision-udp443","encryption":"none")"), IpMode::ipv4,
       R"({"flow":"xtls-rprx-vision","ip-version":"ipv4","name":"proxy","packet-encoding":"xudp",
           "port":443,"server":"example.com","type":"vless","udp":true,"uuid":"u"})"},
      {"vless encryption", vless("{}", R"("id":"u","encryption":"mlkem768x25519plus.x")"), IpMode::ipv4,
       R"({"encryption":"mlkem768x25519plus.x","ip-version":"ipv4","name":"proxy","packet-encoding":"xudp",
           "port":443,"server":"example.com","type":"vless","udp":true,"uuid":"u"})"},
      {"trojan tls without server name",
       outbound("trojan", R"("password":"p")", R"({"security":"tls","tlsSettings":{"fingerprint":"Firefox"}})"),
       IpMode::ipv4,
       R"({"client-fingerprint":"firefox","ip-version":"ipv4","name":"proxy","password":"p","port":443,
           "server":"example.com","sni":"example.com","type":"trojan","udp":true})"},
      {"trojan reality",
       outbound("trojan", R"("password":"p")",
                R"({"security":"reality","realitySettings":{"password":"K","shortId":"ab","fingerprint":"edge"}})"),
       IpMode::ipv4,
       R"({"client-fingerprint":"chrome","ip-version":"ipv4","name":"proxy","password":"p","port":443,
           "reality-opts":{"public-key":"K","short-id":"ab","support-x25519mlkem768":true},
           "server":"example.com","sni":"","type":"trojan","udp":true})"},
      {"shadowsocks with uot",
       parse(R"({"protocol":"shadowsocks","settings":{"uot":true,"servers":[{"address":"a","port":8388,
                 "method":"CHACHA20-POLY1305","password":"p"}]},"streamSettings":{"network":"tcp"}})"),
       IpMode::ipv4,
       R"({"cipher":"chacha20-ietf-poly1305","ip-version":"ipv4","name":"proxy","password":"p","port":8388,
           "server":"a","type":"ss","udp":true,"udp-over-tcp":true,"udp-over-tcp-version":2})"},
      {"shadowsocks uot version from the entry",
       parse(R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"a","port":1,"uot":true,
                 "UoTVersion":1,"method":"plain","password":"p"}]}})"),
       IpMode::ipv4,
       R"({"cipher":"none","ip-version":"ipv4","name":"proxy","password":"p","port":1,
           "server":"a","type":"ss","udp":true,"udp-over-tcp":true,"udp-over-tcp-version":1})"},
      {"hysteria2 salamander and bandwidth",
       parse(R"({"protocol":"hysteria","settings":{"address":"example.com","port":443,"password":"p"},
                 "streamSettings":{"security":"none","hysteriaSettings":{"down":"1 gbps"},
                    "tlsSettings":{"serverName":"h.example","alpn":["h3"],"fingerprint":"chrome"},
                    "finalmask":{"udp":[{"type":"salamander","settings":{"password":"s"}}],
                                 "quicParams":{"brutalUp":100000000}}}})"),
       IpMode::ipv4,
       R"({"alpn":["h3"],"down":"1000 Mbps","ip-version":"ipv4","name":"proxy","obfs":"salamander",
           "obfs-password":"s","password":"p","port":443,"server":"example.com","sni":"h.example",
           "type":"hysteria2","up":"100 Mbps"})"},
      {"hysteria2 version as text, auth, small bandwidth",
       parse(R"({"protocol":"hysteria","settings":{"address":"a","port":1,"version":"1"},
                 "streamSettings":{"hysteriaSettings":{"auth":"A"},"finalmask":{"udp":[],"tcp":[],
                 "quicParams":{"brutalUp":100,"brutalDown":"100 mbps"}}}})"),
       IpMode::ipv4,
       R"({"down":"100 Mbps","ip-version":"ipv4","name":"proxy","password":"A","port":1,"server":"a",
           "type":"hysteria2","up":"1 Mbps"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = mihomo::mihomo_proxy_from_server(c.outbound, "proxy", c.mode);
    // Must be ASSERT, because the next line dereferences the result, which holds no value after a
    // refusal. The refusal text is printed, and the test stops at this row.
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(*proxy, parse(c.expected));
  }
}

// The transport and TLS keys of a VLESS proxy, everything common removed.
Value transport_keys(std::string_view stream) {
  // The default user and address from the builders are used, so whatever is left at the end comes
  // from `stream` alone, apart from a server name that may fall back to example.com.
  auto proxy = mihomo::mihomo_proxy_from_server(vless(stream), "proxy", IpMode::ipv4);
  // A refusal comes back as a JSON string. It cannot equal an expected object, so the comparison
  // fails with the message in view and nothing dereferences an empty result.
  if (!proxy) return proxy.error();
  // These keys are the same for each VLESS proxy built here. A plain TCP stream without TLS is
  // left with nothing, which is why the first rows expect an empty object.
  for (std::string_view k : {"name", "server", "port", "ip-version", "type", "uuid", "packet-encoding", "udp"})
    proxy->erase(std::string(k));
  return *proxy;
}

// Shows how network aliases, header values and TLS settings end up in mihomo's keys. A server name
// is looked for in the TLS settings, then in the transport's host or authority, and last in the
// server address: "a.example" comes from the HTTP mask, "g.example" from gRPC, and "example.com"
// from the address in the ECH row. REALITY does not fall back and writes an empty name.
TEST(MihomoProxy, TransportsAndSecurity) {
  struct Case {
    std::string_view name, stream, expected;
  };
  // In the WebSocket row, ?ed=2048 is cut from the path and becomes max-early-data. The explicit
  // host "h" beats the "host" header "x", the numeric header is dropped, h2 gives way to http/1.1,
  // and the fingerprint "unsafe" leaves client-fingerprint out. HTTP upgrade turns the same ?ed
  // into a fast-open flag. In the pin row "zz" is skipped, and the next pin loses its colons and
  // is lower-cased to 64 hex digits; of the certificate names the first is kept, trimmed.
  const Case cases[] = {
      {"raw without settings", R"({"network":"raw"})", "{}"},
      {"tcp with mask none", R"({"network":"TCP","tcpSettings":{"header":{"type":"none"}}})", "{}"},
      {"http mask without request", R"({"rawSettings":{"header":{"type":"http"}}})",
       R"({"network":"http","http-opts":{"headers":{},"path":["/"]}})"},
      {"http mask host is the tls default",
       R"({"security":"tls","rawSettings":{"header":{"type":"http","request":{"method":"GET","path":["/a",1,"/b"],
           "headers":{"Host":["a.example","b.example"],"X":"y","N":[1],"E":[]}}}}})",
       R"({"network":"http","http-opts":{"headers":{"Host":["a.example","b.example"],"X":["y"]},
           "method":"GET","path":["/a","/b"]},"tls":true,"servername":"a.example","client-fingerprint":"chrome"})"},
      {"websocket early data over tls",
       R"({"network":"websocket","security":"tls","tlsSettings":{"alpn":["h2"],"fingerprint":"unsafe"},
           "wsSettings":{"path":"/ws?ed=2048","host":"h","headers":{"host":"x","User-Agent":"y","X-N":5}}})",
       R"({"network":"ws","ws-opts":{"path":"/ws","headers":{"Host":"h","User-Agent":"y"},"max-early-data":2048,
           "early-data-header-name":"Sec-WebSocket-Protocol"},"tls":true,"servername":"h","alpn":["http/1.1"]})"},
      {"http upgrade early data", R"({"network":"httpupgrade","httpupgradeSettings":{"path":"/ws?ed=2048"}})",
       R"({"network":"ws","ws-opts":{"path":"/ws","v2ray-http-upgrade":true,"v2ray-http-upgrade-fast-open":true}})"},
      {"grpc without service name", R"({"network":"gun"})",
       R"({"network":"grpc","grpc-opts":{"grpc-service-name":""}})"},
      {"grpc authority names tls", R"({"network":"grpc","security":"tls","grpcSettings":{"authority":"g.example"}})",
       R"({"network":"grpc","grpc-opts":{"grpc-service-name":""},"tls":true,"servername":"g.example",
           "client-fingerprint":"chrome"})"},
      {"tls pins, names and ech",
       R"({"security":"TLS","tlsSettings":{"serverName":"s","pinnedPeerCertSha256":"zz, )"
       R"(AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",)"
       R"("verifyPeerCertByName":" n.example ,m","echConfigList":"AEX="}})",
       R"({"tls":true,"servername":"s","client-fingerprint":"chrome",
           "fingerprint":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
           "name-cert-verify":"n.example","ech-opts":{"config":"AEX=","enable":true}})"},
      {"ech from dns", R"({"security":"tls","tlsSettings":{"echConfigList":"udp://1.1.1.1"}})",
       R"({"tls":true,"servername":"example.com","client-fingerprint":"chrome","ech-opts":{"enable":true}})"},
      {"reality without server name",
       R"({"security":"reality","realitySettings":{"publicKey":"k","fingerprint":"iOS"}})",
       R"({"tls":true,"servername":"","client-fingerprint":"safari",
           "reality-opts":{"public-key":"k","short-id":"","support-x25519mlkem768":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transport_keys(c.stream), parse(c.expected));
  }
}

// Covers the XHTTP options in three steps: a full set of main options, download settings with
// nothing but an address and a port, and download settings with their own TLS and reuse values.
TEST(MihomoProxy, Xhttp) {
  // Several members compete on purpose. The mode in "extra" beats the outer "auto", sessionKey
  // beats sessionIDKey, and a null sessionLength counts as unset so that sessionIDLength 8 is
  // used.
  const Value opts = transport_keys(R"({"network":"splithttp","xhttpSettings":{
      "path":"/x","host":"x.example","mode":"auto","headers":{"A":"b","N":1},"noGRPCHeader":true,
      "xPaddingBytes":{"from":100,"to":1000},"xPaddingObfsMode":false,"seqKey":"k",
      "sessionIDPlacement":"query","sessionKey":"s","sessionIDKey":"ignored","sessionLength":null,"sessionIDLength":8,
      "uplinkChunkSize":{"from":5,"to":5},"scMaxEachPostBytes":"  1000-2000 ",
      "xmux":{"maxConcurrency":"16-32","hKeepAlivePeriod":30,"cMaxReuseTimes":"x"},
      "extra":{"mode":"stream-up"}}})");
  // Ranges become text: 100 to 1000 gives "100-1000", and 5 to 5 shrinks to "5". A false flag is
  // still written, unlike a missing one. In the reuse settings the keep-alive period stays a
  // number, while "x" is passed through as text without being checked as a range.
  EXPECT_EQ(opts, parse(R"({"network":"xhttp","xhttp-opts":{
      "path":"/x","host":"x.example","mode":"stream-up","headers":{"A":"b"},"no-grpc-header":true,
      "x-padding-bytes":"100-1000","x-padding-obfs-mode":false,"seq-key":"k","session-placement":"query",
      "session-key":"s","session-length":"8","uplink-chunk-size":"5","sc-max-each-post-bytes":"1000-2000",
      "reuse-settings":{"max-concurrency":"16-32","c-max-reuse-times":"x","h-keep-alive-period":30}}})"));

  // Download settings without security still carry every default mihomo expects.
  const Value bare = transport_keys(
      R"({"network":"xhttp","xhttpSettings":{"downloadSettings":{"address":"d.example","port":70000}}})");
  // Port 70000 is out of range and is left out, whereas a bad port on the main server refuses the
  // whole outbound.
  EXPECT_EQ(bare, parse(R"({"network":"xhttp","xhttp-opts":{"path":"/","download-settings":{
      "server":"d.example","tls":false,"servername":"","client-fingerprint":"","fingerprint":"",
      "name-cert-verify":"","alpn":[],"skip-cert-verify":false,"reality-opts":{"public-key":""},
      "ech-opts":{"enable":false},"path":"/","host":"","headers":{}}}})"));

  const Value tls = transport_keys(R"({"network":"xhttp","xhttpSettings":{"downloadSettings":{
      "address":"d","port":443,"security":"tls","tlsSettings":{"serverName":"dl.example"},
      "xhttpSettings":{"path":"/d","host":"h","headers":{"K":"v"},"xmux":{"maxConnections":1},
                       "extra":{"xmux":{"maxConnections":4}}}}}})");
  // The xmux inside "extra" replaces the outer one, so the limit is "4" and not "1". With TLS on,
  // the fingerprint default is chrome, where the case without security had an empty string.
  EXPECT_EQ(tls["xhttp-opts"]["download-settings"], parse(R"({
      "server":"d","port":443,"tls":true,"servername":"dl.example","client-fingerprint":"chrome","fingerprint":"",
      "name-cert-verify":"","alpn":[],"skip-cert-verify":false,"reality-opts":{"public-key":""},
      "ech-opts":{"enable":false},"path":"/d","host":"h","headers":{"K":"v"},
      "reuse-settings":{"max-connections":"4"}})"));
}

TEST(MihomoProxy, TlsServerNameFallsBackToTransportHost) {
  // The xhttp host stands in for a missing TLS server name, as other transports' hosts do.
  const Value keys = transport_keys(R"({"network":"xhttp","security":"tls","xhttpSettings":{"host":"x.example"}})");
  // If the host were ignored, the name would be the server address example.com.
  EXPECT_EQ(keys["servername"], "x.example");
}

// Calls the readers without an outbound around them. An absent result means "not set", and a
// caller can then leave the key out.
TEST(MihomoProxy, Readers) {
  struct Case {
    // JSON text, so quotes decide the type: 64 is a number, while the row with 1-2 is a string
    // with spaces around it.
    std::string_view value;
    std::optional<std::string> expected;
  };
  // A range object needs both ends, so "from" alone gives nothing. Blank text, negative numbers,
  // fractions and null also count as unset.
  const Case cases[] = {
      {"64", "64"},
      {R"(" 1-2 ")", "1-2"},
      {R"({"from":5,"to":5})", "5"},
      {R"({"from":1,"to":9})", "1-9"},
      {R"({"from":1})", std::nullopt},
      {R"("  ")", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mihomo::range_text(parse(c.value)), c.expected);
  }
  // An object whose members are all unusable gives no value rather than an empty object. The same
  // holds for reuse settings without a known key on the next line.
  EXPECT_EQ(mihomo::string_headers(parse(R"({"n":1})")), std::nullopt);
  EXPECT_EQ(mihomo::reuse_settings(parse(R"({"other":1})")), std::nullopt);
  // No fingerprint and an unknown one such as "Tor" both lead to chrome; "none" is the way to
  // switch it off.
  EXPECT_EQ(mihomo::client_fingerprint(std::nullopt), "chrome");
  EXPECT_EQ(mihomo::client_fingerprint("none"), std::nullopt);
  EXPECT_EQ(mihomo::client_fingerprint("Tor"), "chrome");
}

}  // namespace
