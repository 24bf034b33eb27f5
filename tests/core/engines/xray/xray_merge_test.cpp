/*
 * Checks how a provider's ready-made Xray configuration is combined with the program's own
 * settings. Tests start from base_panel and base_options, change a detail, run
 * merge_imported_xray_config and look at the resulting outbounds, routing rules and DNS. The order
 * of rules matters, since the engine takes the first match: the probe rule leads, then come the
 * program's DNS and user rules, and the provider's rules are last. The final test confirms that
 * build_xray_config uses the same merge in panel mode.
 */
#include "core/engines/xray/xray_merge.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/engines/xray/xray.hpp"
#include "core/engines/xray/xray_parts.hpp"

namespace {

json::Value j(std::string_view text) { return json::Value::parse(text); }

constexpr std::string_view kSecured =
    R"({"tag":"main","protocol":"vless","settings":{"vnext":[{"address":"s.example","port":443,"users":[{"id":"x"}]}]},"streamSettings":{"security":"tls"}})";
constexpr std::string_view kPlain =
    R"({"tag":"plain","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.9","port":80,"users":[{"id":"x"}]}]}})";

// Uses direct and block as its own tags, which is why the program's outbounds have to join it as
// g-direct and g-block. The kind given to an inbound tag decides what becomes of rules that name
// it.
PanelConfig base_panel() {
  PanelConfig p;
  p.outbounds = {j(kSecured), j(R"({"tag":"direct","protocol":"freedom"})"),
                 j(R"({"tag":"block","protocol":"blackhole"})")};
  p.inbounds = {{"socks", InboundKind::proxy}, {"dns", InboundKind::dns}, {"api", InboundKind::other}};
  p.target = {PanelTargetKind::outbound, "main"};
  return p;
}

// dnsPort stays unset, so no dns-in entrance exists unless a test asks for one.
options::XrayOptions base_options() {
  options::XrayOptions o;
  o.listen = "127.0.0.1";
  o.route.mode = options::RoutingMode::panel;
  o.remoteDns = *dns::parse_dns_server("https://1.1.1.1/dns-query");
  o.directDns = *dns::parse_dns_server("77.88.8.8");
  o.logLevel = "warning";
  o.metricsPort = 10811;
  return o;
}

json::Value merged_rules_of(const PanelConfig& p, const options::XrayOptions& o = base_options()) {
  return xray::merge_imported_xray_config(Node{}, p, o)["routing"]["rules"];
}

TEST(XrayMerge, ImportedRulesAreTranslatedOrDropped) {
  struct Case {
    std::string_view name, rule, expected;  // expected "" when the rule is dropped
  };
  // A proxy inbound tag is replaced by both local entrances, in place and without repeats: x,
  // socks, x becomes x, socks-in, http-in. A rule whose known inbound has no counterpart is
  // dropped, and so is one whose ext: domains were its whole domain list, since without that
  // condition it would no longer mean the same. Spelling is matched in any case, as Webhook and
  // EXT-DOMAIN show.
  const Case cases[] = {
      {"proxy inbound", R"({"inboundTag":["socks"],"outboundTag":"main","port":"443"})",
       R"({"inboundTag":["socks-in","http-in"],"outboundTag":"main","port":"443"})"},
      {"other inbound", R"({"inboundTag":["api"],"outboundTag":"main"})", ""},
      {"dns inbound without a dns port", R"({"inboundTag":["dns"],"outboundTag":"main"})", ""},
      {"unknown tag stays", R"({"inboundTag":["x","socks","x"],"outboundTag":"main"})",
       R"({"inboundTag":["x","socks-in","http-in"],"outboundTag":"main"})"},
      {"only an ext domain", R"({"domain":["ext:custom.dat:ads"],"outboundTag":"block"})", ""},
      {"ext beside geosite", R"({"domain":["EXT-DOMAIN:a.dat:b","geosite:ads"],"outboundTag":"block"})",
       R"({"domain":["geosite:ads"],"outboundTag":"block"})"},
      {"webhook removed", R"({"domain":["a.example"],"outboundTag":"direct","Webhook":{"url":"http://x"}})",
       R"({"domain":["a.example"],"outboundTag":"direct"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelConfig p = base_panel();
    p.routing = {{"rules", {j(c.rule)}}};
    const json::Value rules = merged_rules_of(p);
    // probe-in, the two resolver endpoint rules, then the imported one.
    ASSERT_EQ(rules.size(), c.expected.empty() ? 3u : 4u);
    if (!c.expected.empty()) {
      EXPECT_EQ(rules[3], j(c.expected));
    }
  }
}

TEST(XrayMerge, DnsInboundWithADnsPort) {
  PanelConfig p = base_panel();
  p.routing = {{"rules", {j(R"({"inboundTag":["dns"],"outboundTag":"main"})")}}};
  options::XrayOptions o = base_options();
  o.dnsPort = 10853;
  const json::Value doc = xray::merge_imported_xray_config(Node{}, p, o);
  const json::Value& rules = doc["routing"]["rules"];
  EXPECT_EQ(rules[1], j(R"({"inboundTag":["dns-in"],"outboundTag":"g-dns-out"})"));
  EXPECT_EQ(rules[2], j(R"({"inboundTag":["g-dns-tunnel-in"],"outboundTag":"main"})"));
  // The imported rule follows its inbound to dns-in but stays last, so rule 1 has already claimed
  // those queries for g-dns-out.
  EXPECT_EQ(rules.back(), j(R"({"inboundTag":["dns-in"],"outboundTag":"main"})"));
  const json::Value& out = doc["outbounds"];
  EXPECT_EQ(out[out.size() - 2]["tag"], "g-dns-out");
  EXPECT_EQ(out.back()["tag"], "g-dns-tunnel");
}

TEST(XrayMerge, ProviderTagsStayBesideTheProgramsOwn) {
  PanelConfig p = base_panel();
  options::XrayOptions o = base_options();
  o.route.customDirect = {"d.example", "10.0.0.0/8"};
  o.route.blockAds = true;
  const json::Value doc = xray::merge_imported_xray_config(Node{}, p, o);
  std::vector<std::string> tags;
  for (const json::Value& out : doc["outbounds"]) tags.push_back(out["tag"]);
  // The provider's outbounds stay first and in order; the engine sends unmatched traffic to the
  // first one, so putting the program's in front would change where it goes.
  EXPECT_EQ(tags, (std::vector<std::string>{"main", "direct", "block", "g-direct", "g-block"}));
  const json::Value& rules = doc["routing"]["rules"];
  EXPECT_EQ(rules[0], j(R"({"inboundTag":["probe-in"],"outboundTag":"main"})"));
  EXPECT_EQ(rules[1], j(R"({"ip":["77.88.8.8"],"port":"53","outboundTag":"g-direct"})"));
  EXPECT_EQ(rules[2]["outboundTag"], "main");
  // One mixed list gives two rules, names apart from addresses, because conditions inside a single
  // rule must all match.
  EXPECT_EQ(rules[3], j(R"({"domain":["domain:d.example"],"outboundTag":"g-direct"})"));
  EXPECT_EQ(rules[4], j(R"({"ip":["10.0.0.0/8"],"outboundTag":"g-direct"})"));
  EXPECT_EQ(rules[5], j(R"({"domain":["geosite:category-ads-all"],"outboundTag":"g-block"})"));
  EXPECT_EQ(doc["log"]["access"], "");
  EXPECT_EQ(doc["metrics"]["listen"], "127.0.0.1:10811");
}

TEST(XrayMerge, ImportedDnsIsCleanedAndLeadsWithServerNames) {
  PanelConfig p = base_panel();
  p.dns = j(
      R"({"Script":"x","\u017FCRIPT":"y","queryStrategy":"UseIP","hosts":{"ext:h.dat:x":"1.2.3.4","a.example":"5.6.7.8"},
               "servers":["8.8.8.8",{"address":"1.1.1.1","domains":["ext:a.dat:b"]},
                          {"address":"9.9.9.9","domains":["ext:a.dat:b","geosite:google"],"expectIPs":["ext-ip:x.dat:y"]}]})");
  const json::Value dns = xray::merge_imported_xray_config(Node{}, p, base_options())["dns"];
  EXPECT_FALSE(dns.contains("Script"));
  EXPECT_FALSE(dns.contains("\u017FCRIPT"));  // a long s is an "s" to the engine
  EXPECT_EQ(dns["queryStrategy"], "UseIP");
  EXPECT_EQ(dns["hosts"], j(R"({"a.example":"5.6.7.8"})"));
  ASSERT_EQ(dns["servers"].size(), 3u);
  // The proxy server's own name is looked up through the direct resolver, ahead of the provider's
  // servers. The +local form stays outside routing, so the lookup does not depend on the proxy it
  // is needed for.
  EXPECT_EQ(dns["servers"][0]["domains"], j(R"(["full:s.example"])"));
  EXPECT_EQ(dns["servers"][0]["address"], "tcp+local://77.88.8.8:53");
  EXPECT_EQ(dns["servers"][1], "8.8.8.8");
  EXPECT_EQ(dns["servers"][2], j(R"({"address":"9.9.9.9","domains":["geosite:google"]})"));
  // With its own DNS the provider gets no resolver endpoint rules.
  EXPECT_EQ(merged_rules_of(p).size(), 1u);
}

TEST(XrayMerge, KeepImportedDnsServer) {
  struct Case {
    std::string_view name, server;
    bool kept;
  };
  // A server is refused when cleaning empties its domain list, because without domains it would be
  // asked about all names. One that had no list to begin with, or a text in its place, is kept.
  const Case cases[] = {
      {"text", R"("ext:a")", true},
      {"only external domains", R"({"address":"1.1.1.1","domains":["ext:a.dat:b"]})", false},
      {"unrestricted", R"({"address":"1.1.1.1","expectIPs":["ext-ip:a.dat:b"]})", true},
      {"text domain", R"({"address":"1.1.1.1","domains":"geosite:x","expectIPs":["ext-ip:a"]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = j(c.server);
    EXPECT_EQ(xray::keep_imported_dns_server(v), c.kept);
  }
}

TEST(XrayMerge, PlaintextOutboundsGoUnlessTargeted) {
  PanelConfig p = base_panel();
  p.outbounds = {j(kSecured), j(kPlain)};
  auto tags = [](const json::Value& doc) {
    std::vector<std::string> t;
    for (const json::Value& o : doc["outbounds"]) t.push_back(o["tag"]);
    return t;
  };
  EXPECT_EQ(tags(xray::merge_imported_xray_config(Node{}, p, base_options())),
            (std::vector<std::string>{"main", "g-direct", "g-block"}));
  // Choosing the plaintext outbound as target keeps it; main stays too, being secured.
  p.target = {PanelTargetKind::outbound, "plain"};
  EXPECT_EQ(tags(xray::merge_imported_xray_config(Node{}, p, base_options())),
            (std::vector<std::string>{"main", "plain", "g-direct", "g-block"}));
  p.outbounds = {j(kPlain)};
  // With a balancer as target the sole plaintext outbound stays, and the probe rule names
  // balancerTag instead of outboundTag.
  p.target = {PanelTargetKind::balancer, "bal"};
  p.routing = {{"balancers", {{{"tag", "bal"}}}}};
  const json::Value doc = xray::merge_imported_xray_config(Node{}, p, base_options());
  EXPECT_EQ(tags(doc), (std::vector<std::string>{"plain", "g-direct", "g-block"}));
  EXPECT_EQ(doc["routing"]["rules"][0], j(R"({"inboundTag":["probe-in"],"balancerTag":"bal"})"));
  EXPECT_EQ(doc["routing"]["balancers"], j(R"([{"tag":"bal"}])"));
}

TEST(XrayMerge, BuilderHandsPanelNodesToTheMerge) {
  Node n;
  n.outbound = j(kSecured);
  n.panel = std::make_shared<const PanelConfig>(base_panel());
  const auto doc = xray::build_xray_config(n, base_options());
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, xray::merge_imported_xray_config(n, *n.panel, base_options()));
  options::XrayOptions smart = base_options();
  smart.route.mode = options::RoutingMode::smart;
  // Smart mode passes over the panel data and builds from n.outbound, whose tag main is replaced
  // by proxy.
  EXPECT_EQ((*xray::build_xray_config(n, smart))["outbounds"][0]["tag"], "proxy");
}

}  // namespace
