/*
 * Checks build_xray_config, which turns a node and the user's options into a complete engine
 * configuration, or into nothing when the node is damaged. The helpers supply a node with a host
 * name and default options in a given routing mode; tests then change an option and inspect
 * outbounds, rules, resolvers or inbounds. One test compares the whole document, while others
 * address entries by index. Positions count, because the engine takes the first matching rule and
 * sends unmatched traffic to the first outbound.
 */
#include "core/engines/xray/xray.hpp"
#include "core/engines/xray/xray_parts.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/engines/common/certpin.hpp"
#include "tests/support/xray_options.hpp"

namespace {

json::Value j(std::string_view text) { return json::Value::parse(text); }

using options::RoutingMode;

constexpr std::string_view kReality =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"u","encryption":"none"}]}]},
        "streamSettings":{"network":"tcp","security":"reality"}})";

Node reality_node() {
  Node n;
  n.address = "a.example";
  n.port = 443;
  n.outbound = j(kReality);
  return n;
}

// Just the mode is changed here; the ports 10808 to 10811 and the two resolvers expected below
// come from the shared defaults.
options::XrayOptions base_options(RoutingMode mode) {
  options::XrayOptions o = test_support::default_xray_options();
  o.route.mode = mode;
  return o;
}

// EXPECT_TRUE records a failure without stopping, so an empty result is turned into a null value
// here instead of being dereferenced.
json::Value build(const Node& n, const options::XrayOptions& o) {
  auto doc = xray::build_xray_config(n, o);
  EXPECT_TRUE(doc.has_value());
  return doc ? *doc : json::Value();
}

std::vector<std::string> tags(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : list) out.push_back(v.value("tag", ""));
  return out;
}

TEST(XrayConfig, GlobalWithoutBalancerIsTheWholeDocument) {
  const json::Value doc = build(reality_node(), base_options(RoutingMode::global));
  // The resolver rules keep DNS on its way: port 53 of the direct one goes out directly, port 443
  // of the remote one through the proxy. The server's own name is asked of the direct resolver,
  // since the remote one is reached through the proxy that name leads to. No closing rule is
  // needed in global mode; what matches nothing goes to proxy, the first outbound.
  const json::Value expected = j(R"({
    "dns":{"queryStrategy":"UseIPv4","servers":[
      {"address":"77.88.8.8","domains":["full:a.example"],"skipFallback":true},
      {"address":"https://1.1.1.1:443/dns-query"}]},
    "inbounds":[
      {"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"auth":"noauth","udp":true},
       "sniffing":{"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":true},"tag":"socks-in"},
      {"listen":"127.0.0.1","port":10809,"protocol":"http","settings":{},
       "sniffing":{"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":true},"tag":"http-in"},
      {"listen":"127.0.0.1","port":10810,"protocol":"socks","settings":{"auth":"noauth","udp":true},"tag":"probe-in"}],
    "log":{"access":"","dnsLog":false,"loglevel":"warning"},
    "metrics":{"listen":"127.0.0.1:10811","tag":"metrics"},
    "outbounds":[
      {"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"encryption":"none","id":"u"}]}]},
       "streamSettings":{"network":"tcp","security":"reality",
         "sockopt":{"domainStrategy":"UseIPv4","tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15}},"tag":"proxy"},
      {"protocol":"freedom","tag":"direct"},
      {"protocol":"blackhole","tag":"block"}],
    "policy":{"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}},
    "routing":{"domainStrategy":"AsIs","rules":[
      {"inboundTag":["probe-in"],"outboundTag":"proxy"},
      {"ip":["77.88.8.8"],"outboundTag":"direct","port":"53"},
      {"ip":["1.1.1.1"],"outboundTag":"proxy","port":"443"},
      {"domain":["geosite:private"],"outboundTag":"direct"},
      {"ip":["geoip:private"],"outboundTag":"direct"}]},
    "stats":{}})");
  EXPECT_EQ(doc, expected);
  // Keys in byte order at every level: the written text is the sorted literal's text.
  EXPECT_EQ(json::write_compact(doc), json::write_compact(expected));
  // Equal texts would also result if both were written in some other order, so one pair of keys is
  // checked by itself.
  EXPECT_LT(json::write_compact(doc).find("\"dns\""), json::write_compact(doc).find("\"inbounds\""));
}

TEST(XrayConfig, Balancer) {
  Node n = reality_node();
  n.balancer = Balancer{};
  n.balancer->outbounds = {j(kReality), j(kReality)};
  n.balancer->outbounds[0]["tag"] = "m-1";
  n.balancer->outbounds[1]["tag"] = "m-2";
  n.balancer->selector = {"m-"};
  n.balancer->strategy = j(R"({"type":"leastPing"})");
  n.balancer->observatory = j(R"({"subjectSelector":["m-"]})");
  const json::Value doc = build(n, base_options(RoutingMode::global));

  // Members take the place of the proxy outbound and keep their tags; the node's own outbound does
  // not appear.
  EXPECT_EQ(tags(doc["outbounds"]), (std::vector<std::string>{"m-1", "m-2", "direct", "block"}));
  EXPECT_EQ(doc["routing"]["balancers"],
            j(R"([{"selector":["m-"],"strategy":{"type":"leastPing"},"tag":"proxy-balancer"}])"));
  EXPECT_EQ(doc["observatory"], j(R"({"subjectSelector":["m-"]})"));
  EXPECT_FALSE(doc.contains("burstObservatory"));
  const json::Value& rules = doc["routing"]["rules"];
  EXPECT_EQ(rules.front(), j(R"({"inboundTag":["probe-in"],"balancerTag":"proxy-balancer"})"));
  EXPECT_EQ(rules[2], j(R"({"ip":["1.1.1.1"],"port":"443","balancerTag":"proxy-balancer"})"));
  // Without this closing rule unmatched traffic would go to the first outbound, m-1, and pass the
  // balancer by.
  EXPECT_EQ(rules.back(), j(R"({"network":"tcp,udp","balancerTag":"proxy-balancer"})"));
}

TEST(XrayConfig, PlaintextMembersGoOnlyBesideSecuredOnes) {
  const auto plain = [](std::string_view tag) {
    json::Value o =
        j(R"({"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.1","port":80,"users":[{"id":"u"}]}]}})");
    o["tag"] = tag;
    return o;
  };
  Node n = reality_node();
  n.balancer = Balancer{};
  // With no secured member the plaintext ones stay, as dropping them would leave the balancer
  // empty.
  n.balancer->outbounds = {plain("p-1"), plain("p-2")};
  EXPECT_EQ(tags(build(n, base_options(RoutingMode::global))["outbounds"]),
            (std::vector<std::string>{"p-1", "p-2", "direct", "block"}));
  // One secured member is enough to remove both plaintext ones, so the balancer cannot move
  // traffic onto an unencrypted link.
  n.balancer->outbounds.push_back(j(kReality));
  n.balancer->outbounds.back()["tag"] = "s-1";
  EXPECT_EQ(tags(build(n, base_options(RoutingMode::global))["outbounds"]),
            (std::vector<std::string>{"s-1", "direct", "block"}));
}

TEST(XrayConfig, PanelWithoutPanelConfigurationIsSmart) {
  options::XrayOptions o = base_options(RoutingMode::panel);
  o.route.customProxy = {"example.org"};
  const std::string panel = json::write_compact(build(reality_node(), o));
  o.route.mode = RoutingMode::smart;
  EXPECT_EQ(panel, json::write_compact(build(reality_node(), o)));
}

TEST(XrayConfig, SameUdpResolverTwiceTurnsTheDirectOneToTcp) {
  options::XrayOptions o = base_options(RoutingMode::global);
  o.remoteDns = *dns::parse_dns_server("8.8.8.8");
  o.directDns = *dns::parse_dns_server("8.8.8.8");
  const json::Value doc = build(reality_node(), o);
  const json::Value& rules = doc["routing"]["rules"];
  EXPECT_EQ(rules[1], j(R"({"ip":["8.8.8.8"],"port":"53","outboundTag":"proxy"})"));
  EXPECT_EQ(rules[2], j(R"({"domain":["geosite:private"],"outboundTag":"direct"})"));
  EXPECT_EQ(doc["dns"]["servers"][0]["address"], "tcp+local://8.8.8.8:53");
}

TEST(XrayConfig, DnsPort) {
  options::XrayOptions o = base_options(RoutingMode::global);
  o.dnsPort = 10853;
  const json::Value doc = build(reality_node(), o);
  EXPECT_EQ(tags(doc["outbounds"]), (std::vector<std::string>{"proxy", "direct", "block", "dns-out", "g-dns-tunnel"}));
  // A query enters at dns-in, goes to dns-out and is dialed through g-dns-tunnel; traffic tagged
  // g-dns-tunnel-in then has its own rule to the proxy.
  EXPECT_EQ(doc["outbounds"][3]["streamSettings"], j(R"({"sockopt":{"dialerProxy":"g-dns-tunnel"}})"));
  EXPECT_EQ(doc["inbounds"].back(), j(R"({"tag":"dns-in","listen":"127.0.0.1","port":10853,"protocol":"dokodemo-door",
      "settings":{"address":"1.1.1.1","port":53,"network":"tcp,udp"}})"));
  const json::Value& rules = doc["routing"]["rules"];
  EXPECT_EQ(rules[1], j(R"({"inboundTag":["dns-in"],"outboundTag":"dns-out"})"));
  EXPECT_EQ(rules[2], j(R"({"inboundTag":["g-dns-tunnel-in"],"outboundTag":"proxy"})"));
}

// The rule list after the two private rules, as "key=first value>target" lines.
std::vector<std::string> mode_rules(const json::Value& doc) {
  std::vector<std::string> out;
  // Turns true after the geoip:private rule has been passed, so that rule is not listed itself;
  // without such a rule the result is empty.
  bool after_private = false;
  for (const json::Value& rule : doc["routing"]["rules"]) {
    if (after_private) {
      std::string line;
      // A later key in this list overwrites an earlier one, and a list is shown by its first value
      // alone: a rule with network udp and a port range becomes network=udp.
      for (const char* key : {"domain", "ip", "inboundTag", "network"})
        if (rule.contains(key))
          line = std::string(key) + "=" + (rule[key].is_array() ? rule[key][0] : rule[key]).get<std::string>();
      out.push_back(line + ">" + rule.value("outboundTag", rule.value("balancerTag", "")));
    }
    if (rule.contains("ip") && rule["ip"][0] == "geoip:private") after_private = true;
  }
  return out;
}

TEST(XrayConfig, ModeRules) {
  struct Case {
    std::string_view name;
    RoutingMode mode;
    bool calls;
    std::optional<std::uint16_t> games_port;
    std::vector<std::string> expected;
  };
  // Smart mode has no closing rule, so the rest goes to the proxy; the other modes end with a rule
  // sending tcp and udp to direct. The geosite:supercell rule is ahead of category-ru in smart and
  // both game modes, so a name in both lists is proxied. In blocked_only, calls add rules for
  // names, addresses and udp in front of the closing rule, which would otherwise take them.
  const Case cases[] = {
      {"smart",
       RoutingMode::smart,
       true,
       std::nullopt,
       {"domain=geosite:ru-blocked>proxy", "ip=geoip:ru-blocked>proxy", "domain=geosite:supercell>proxy",
        "domain=geosite:category-ru>direct", "ip=geoip:ru>direct"}},
      {"blocked_only with calls",
       RoutingMode::blocked_only,
       true,
       std::nullopt,
       {"domain=geosite:ru-blocked>proxy", "ip=geoip:ru-blocked>proxy", "domain=geosite:supercell>proxy",
        "domain=geosite:discord>proxy", "ip=geoip:telegram>proxy", "network=udp>proxy", "network=tcp,udp>direct"}},
      {"blocked_only without calls",
       RoutingMode::blocked_only,
       false,
       std::nullopt,
       {"domain=geosite:ru-blocked>proxy", "ip=geoip:ru-blocked>proxy", "domain=geosite:supercell>proxy",
        "network=tcp,udp>direct"}},
      {"games without games port",
       RoutingMode::games,
       true,
       std::nullopt,
       {"domain=geosite:supercell>proxy", "domain=geosite:category-ru>direct", "ip=geoip:ru>direct",
        "domain=geosite:category-games>proxy", "network=tcp,udp>direct"}},
      {"games_media with games port",
       RoutingMode::games_media,
       true,
       10870,
       {"domain=geosite:supercell>proxy", "domain=geosite:category-ru>direct", "ip=geoip:ru>direct",
        "inboundTag=games-in>proxy", "domain=geosite:category-games>proxy", "ip=geoip:telegram>proxy",
        "network=tcp,udp>direct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::XrayOptions o = base_options(c.mode);
    o.route.callsViaVpn = c.calls;
    o.gamesPort = c.games_port;
    const json::Value doc = build(reality_node(), o);
    EXPECT_EQ(mode_rules(doc), c.expected);
    EXPECT_EQ(tags(doc["inbounds"]).size(), c.games_port ? 4u : 3u);
  }
  options::XrayOptions o = base_options(RoutingMode::blocked_only);
  const json::Value rules = build(reality_node(), o)["routing"]["rules"];
  // mode_rules shortens a rule to its first value, so the port range and the second address list
  // are checked here in full. The closing rule is last, which puts the udp rule at size - 2 and
  // the address rule at size - 3.
  EXPECT_EQ(rules[rules.size() - 2], j(R"({"network":"udp","port":"50000-65535","outboundTag":"proxy"})"));
  EXPECT_EQ(rules[rules.size() - 3], j(R"({"ip":["geoip:telegram","geoip:facebook"],"outboundTag":"proxy"})"));
}

TEST(XrayConfig, ResolversByMode) {
  options::XrayOptions o = base_options(RoutingMode::blocked_only);
  o.route.callsViaVpn = false;
  o.route.customProxy = {"10.0.0.0/8"};  // IP rules only: no remote resolver entry for them
  o.route.customDirect = {"example.org"};
  const json::Value servers = build(reality_node(), o)["dns"]["servers"];
  // Entries are limited by domain until the last, which serves the remaining names. In
  // blocked_only that is the direct resolver, matching the route the traffic takes; in global mode
  // it is the remote one. skipFallback keeps a limited entry from being tried for names outside
  // its list.
  EXPECT_EQ(servers, j(R"([
    {"address":"77.88.8.8","domains":["full:a.example"],"skipFallback":true},
    {"address":"77.88.8.8","domains":["domain:example.org"],"skipFallback":true},
    {"address":"https://1.1.1.1:443/dns-query","domains":["geosite:ru-blocked","geosite:supercell","geosite:openai",
      "geosite:anthropic","geosite:google-gemini","geosite:spotify","geosite:netflix"],"skipFallback":true},
    {"address":"77.88.8.8"}])"));
}

TEST(XrayConfig, UserRulesAndFragment) {
  options::XrayOptions o = base_options(RoutingMode::global);
  o.route.customProxy = {"example.org", "10.0.0.0/8"};
  o.route.customDirect = {"192.0.2.1"};
  o.route.blockAds = true;
  o.fragment = options::FragmentRule{{"domain:slow.example"}, "tlshello", "100-200", "10-20"};
  const json::Value doc = build(reality_node(), o);
  const json::Value& rules = doc["routing"]["rules"];
  // Rules 0 to 2 are the probe and the two resolvers. User rules follow, proxy before direct, then
  // fragment and ads, so a user's choice wins over ad blocking.
  EXPECT_EQ(rules[3], j(R"({"domain":["domain:example.org"],"outboundTag":"proxy"})"));
  EXPECT_EQ(rules[4], j(R"({"ip":["10.0.0.0/8"],"outboundTag":"proxy"})"));
  EXPECT_EQ(rules[5], j(R"({"ip":["192.0.2.1"],"outboundTag":"direct"})"));
  EXPECT_EQ(rules[6], j(R"({"domain":["domain:slow.example"],"outboundTag":"g-fragment"})"));
  EXPECT_EQ(rules[7], j(R"({"domain":["geosite:category-ads-all"],"outboundTag":"block"})"));
  EXPECT_EQ(doc["outbounds"][3], j(R"({"tag":"g-fragment","protocol":"freedom","streamSettings":{"finalmask":{"tcp":[
      {"type":"fragment","settings":{"packets":"tlshello","length":"100-200","delay":"10-20"}}]}}})"));
  const json::Value& servers = doc["dns"]["servers"];
  EXPECT_EQ(servers[1],
            j(R"({"address":"https://1.1.1.1:443/dns-query","domains":["domain:example.org"],"skipFallback":true})"));
  EXPECT_EQ(servers[2], j(R"({"address":"77.88.8.8","domains":["domain:slow.example"],"skipFallback":true})"));
}

TEST(XrayConfig, Credentials) {
  options::XrayOptions o = base_options(RoutingMode::global);
  o.inboundAuth = options::LocalAuth{"u", "p"};
  o.probeAuth = options::LocalAuth{"pu", "pp"};
  // The probe entrance has credentials of its own, while socks and http share the user's. The http
  // settings carry no auth or udp key.
  const json::Value inbounds = build(reality_node(), o)["inbounds"];
  EXPECT_EQ(inbounds[0]["settings"], j(R"({"auth":"password","accounts":[{"user":"u","pass":"p"}],"udp":true})"));
  EXPECT_EQ(inbounds[1]["settings"], j(R"({"accounts":[{"user":"u","pass":"p"}]})"));
  EXPECT_EQ(inbounds[2]["settings"], j(R"({"auth":"password","accounts":[{"user":"pu","pass":"pp"}],"udp":true})"));
}

TEST(XrayConfig, PinnedInsecureTlsAndImportedFiles) {
  const std::string digest(64, 'd');
  Node n;
  n.address = "203.0.113.5";
  n.outbound =
      j(R"({"protocol":"trojan","tag":"imported","settings":{"servers":[{"address":"203.0.113.5","port":8443}]},
      "streamSettings":{"network":"kcp","security":"tls","tlsSettings":{"serverName":"b.example","allowInsecure":true,
        "certificates":[{"certificateFile":"/etc/c.pem","keyFile":"/etc/k.pem"}]}}})");
  options::XrayOptions o = base_options(RoutingMode::global);
  o.pins = {{"b.example@203.0.113.5:8443", digest}};
  const json::Value doc = build(n, o);
  // The node has no port set here and the pin is still found, so its key comes from the outbound's
  // server entry and serverName. The imported tag becomes proxy, the certificate with files is
  // removed though its list stays, and neither keep-alive (kcp) nor a strategy (IP literal) is
  // added.
  EXPECT_EQ(doc["outbounds"][0],
            j(R"({"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":"203.0.113.5","port":8443}]},
      "streamSettings":{"network":"kcp","security":"tls","tlsSettings":{"serverName":"b.example",
        "pinnedPeerCertSha256":")" +
              digest + R"(","certificates":[]}}})"));
}

// The pins are an input like any other: builds that differ only in their pins differ only in the
// pinned digests, and a build without pins carries none whatever was built before it.
TEST(XrayConfig, PinsGivenChangeOnlyThePinnedDigests) {
  constexpr std::string_view kInsecure =
      R"({"protocol":"trojan","tag":"main","settings":{"servers":[{"address":"203.0.113.5","port":8443}]},
          "streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":"b.example","allowInsecure":true},
            "xhttpSettings":{"downloadSettings":{"address":"198.51.100.7","port":443,"security":"tls",
              "tlsSettings":{"serverName":"d.example","allowInsecure":true}}}}})";
  Node plain;
  plain.address = "203.0.113.5";
  plain.port = 8443;
  plain.outbound = j(kInsecure);
  PanelConfig provider;
  provider.outbounds = {j(kInsecure), j(R"({"tag":"direct","protocol":"freedom"})")};
  provider.target = {PanelTargetKind::outbound, "main"};
  Node panel = plain;
  panel.panel = std::make_shared<const PanelConfig>(std::move(provider));
  Node balanced = plain;
  balanced.balancer = Balancer{};
  balanced.balancer->outbounds = {j(kInsecure)};
  balanced.balancer->outbounds[0]["tag"] = "m1";

  // The third key belongs to no outbound in the test and must leave no trace in the documents.
  auto pins_of = [](const std::string& digest) {
    return options::PinMap{{"b.example@203.0.113.5:8443", digest},
                           {"d.example@198.51.100.7:443", digest},
                           {"c.example@192.0.2.1:443", digest}};
  };
  struct Case {
    std::string_view name;
    // A reference: the nodes are declared before the table and have to outlive it.
    const Node& node;
    RoutingMode mode;
    std::string outbound;  // JSON pointer of the pinned outbound
  };
  const Case cases[] = {
      {"one server", plain, RoutingMode::global, "/outbounds/0"},
      {"balancer member", balanced, RoutingMode::smart, "/outbounds/0"},
      {"merged provider configuration", panel, RoutingMode::panel, "/outbounds/0"},
  };
  const std::string first(64, 'a'), second(64, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::XrayOptions o = base_options(c.mode);
    o.pins = pins_of(first);
    const json::Value with_first = build(c.node, o);
    // The unpinned build sits between two pinned ones, so a digest remembered from an earlier
    // build would show up in it.
    o.pins = {};
    const json::Value without = build(c.node, o);
    o.pins = pins_of(second);
    const json::Value with_second = build(c.node, o);

    for (const auto& [digest, doc] : {std::pair{first, with_first}, std::pair{second, with_second}}) {
      // A JSON patch from the unpinned to the pinned document. Two additions and nothing else: one
      // for the main connection, one for the xhttp download, which has its own server and key.
      const json::Value expected = json::Value::array({
          {{"op", "add"}, {"path", c.outbound + "/streamSettings/tlsSettings/pinnedPeerCertSha256"}, {"value", digest}},
          {{"op", "add"},
           {"path", c.outbound + "/streamSettings/xhttpSettings/downloadSettings/tlsSettings/pinnedPeerCertSha256"},
           {"value", digest}},
      });
      EXPECT_EQ(json::Value::diff(without, doc), expected);
    }
    // The unpinned build drops allowInsecure and carries no digest at all.
    EXPECT_EQ(json::write_compact(without).find("pinnedPeerCertSha256"), std::string::npos);
  }
}

// A value that is not an object refuses the whole node, whether it is the main outbound, an extra
// or a balancer member beside a good one. The node is rebuilt between checks so that one defect is
// tested at a time.
TEST(XrayConfig, DamagedNodeIsRefused) {
  Node n = reality_node();
  n.outbound = json::Value("not an object");
  EXPECT_FALSE(xray::build_xray_config(n, base_options(RoutingMode::global)).has_value());
  n = reality_node();
  n.extraOutbounds = {json::Value::array()};
  EXPECT_FALSE(xray::build_xray_config(n, base_options(RoutingMode::smart)).has_value());
  n = reality_node();
  n.balancer = Balancer{};
  n.balancer->outbounds = {j(kReality), json::Value()};
  EXPECT_FALSE(xray::build_xray_config(n, base_options(RoutingMode::smart)).has_value());
}

}  // namespace
