/*
 * Checks which routing rule a site's host would meet, by passing a request to explain_route and
 * inspecting the walk, mode and flags that come back. The SiteRoute fixture writes small geosite
 * and geoip files into a temporary directory, and a counting file layer under the cache shows when
 * geosite.dat is read. The large table test starts each case from the same base request, lets the
 * case alter it, and hands the result to the case's own checks. Further tests cover a missing
 * file, a changed write time and a build that is refused. The SiteRouteJson tests need no files:
 * they pin the JSON and the code names.
 */
#include "desktop/measurements/site_route.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/commands/command_contract.hpp"
#include "desktop/model/contract.hpp"
#include "support/temp_dir.hpp"
#include "tests/support/geo_files.hpp"
#include "tests/support/geo_wire.hpp"

namespace {

using json::Value;
using measurements::ExplainRequest;
using measurements::RouteExplanation;
using options::RoutingMode;
using routecheck::RouteField;
using routecheck::RouteProblemCode;
using sitecheck::RouteTarget;

using geo_files::CountingFiles;
using geo_files::site_entry;
using geo_files::stamp;
using geo_files::write;

// 77.88.8.0/24, the geoip entry "ru": a public block, which the private rule before it does not take.
const std::string kRuBlock{'\x4d', '\x58', '\x08', '\x00'};

// The plain location most cases start from. The name doubles as the id and is copied there before
// it is moved into name; in the other order id would get a moved-from string. Address and port
// stand both in the node's fields and in its outbound, so a change has to be made in both places.
Node trojan(std::string name) {
  Node n;
  n.id = name;
  n.name = std::move(name);
  n.protocol = "trojan";
  n.address = "vpn.example";
  n.port = 443;
  n.outbound = Value::parse(R"({"protocol":"trojan","settings":{"servers":[{"address":"vpn.example","port":443,
      "password":"p"}]},"streamSettings":{"security":"tls"}})");
  return n;
}

// Only xray chains a freedom outbound in front of the proxy.
Node chained(std::string name) {
  Node n = trojan(std::move(name));
  // This extra outbound is what makes the mihomo and sing-box cases refuse the location, so that
  // they expect xray and approximate as false.
  n.extraOutbounds.push_back(Value::parse(R"({"protocol":"freedom","settings":{}})"));
  return n;
}

// A location with two balancer members that differ only in their tag. The second is copied from
// the first after its tag was set, so it needs its own tag written over the copy, or both would be
// m1.
Node balanced(std::string name) {
  Node n = trojan(std::move(name));
  Value member = n.outbound.tree();
  member["tag"] = "m1";
  Value second = member;
  second["tag"] = "m2";
  n.balancer = Balancer{.outbounds = {member, second}};
  return n;
}

// A provider's own configuration whose rules send 198.51.100.0/24 direct, its strategy in lower case.
Node with_panel(std::string name) {
  Node n = trojan(std::move(name));
  // Filled in first and handed to the node last, since the pointer is moved away and panel is null
  // afterwards.
  auto panel = std::make_shared<PanelConfig>();
  panel->outbounds = {Value::parse(R"({"tag":"main","protocol":"trojan","settings":{"servers":[{"address":
      "vpn.example","port":443,"password":"p"}]},"streamSettings":{"security":"tls"}})"),
                      Value::parse(R"({"tag":"out","protocol":"freedom"})")};
  // The single rule goes by address, so a host name can meet it only through the addresses given
  // for the name.
  panel->routing = Value::parse(
      R"({"domainStrategy":"ipifnonmatch","rules":[{"type":"field","ip":["198.51.100.0/24"],"outboundTag":"out"}]})");
  panel->inbounds = {{"socks", InboundKind::proxy}};
  // Names the trojan outbound above by its tag, so the two strings have to stay the same.
  panel->target = {PanelTargetKind::outbound, "main"};
  n.panel = std::move(panel);
  return n;
}

// Gives each test its own directory, counting file layer and cache, so the reads counted in one
// test include none from another. The order of the members matters: cores is built from dir and
// cache from files, and members are initialised in the order of their declaration.
class SiteRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each list holds one domain of its own, so the entry reported tells which list matched. The
    // host site.example is in none of them, which is why the cases about the fallback use it.
    write(cores / "geosite.dat", site_entry("ru-blocked", "blocked.example") + site_entry("private", "lan.example") +
                                     site_entry("category-ru", "shop.example"));
    write(cores / "geoip.dat", geo_files::ip_entry("ru", kRuBlock));
    // The write time is set by hand so that it does not depend on the clock: writing the same file
    // again leaves it at 1, and a stamp of 2 makes it look changed.
    stamp(cores / "geosite.dat", 1);
    stamp(cores / "geoip.dat", 1);
  }

  // The base that the tests alter: a trojan location in smart mode, behind the system proxy, with
  // the fixture's geodata. The running route, the fragment rule and the addresses keep their
  // defaults until a case sets them.
  ExplainRequest request(std::string host) const {
    ExplainRequest r;
    r.node = trojan("Amsterdam");
    r.settings = settings::default_settings();
    r.settings.route.mode = RoutingMode::smart;
    r.settings.mode = settings::ConnectionMode::system_proxy;
    r.host = std::move(host);
    r.cores = cores;
    return r;
  }

  test_support::TempDir dir;
  std::filesystem::path cores = dir / "cores";
  // The cache gets this same object, which is how a test can see the reads the cache caused.
  std::shared_ptr<CountingFiles> files = std::make_shared<CountingFiles>();
  storage::GeodataCache cache{files};
};

// The domain gets the "domain:" prefix here, so callers pass the bare name. The tests look at the
// target that results and not at the packet, length and interval values.
options::FragmentRule fragment_for(std::string domain) {
  return {.domains = {"domain:" + domain}, .packets = "tlshello", .length = "100-200", .interval = "10-20"};
}

// Runs a table of requests through explain_route. A case has one function that changes the base
// request and one that checks the explanation, so it states only what differs from a trojan
// location in smart mode.
TEST_F(SiteRoute, ExplainsTheDocumentTheLocationWouldRunOn) {
  struct Case {
    std::string_view name;
    std::string host;
    std::function<void(ExplainRequest&)> given;
    std::function<void(const RouteExplanation&)> check;
  };
  const Case cases[] = {
      {"xray, not connected: the settings' mode and the geodata the rules name", "www.blocked.example",
       [](ExplainRequest&) {},
       [](const RouteExplanation& e) {
         EXPECT_EQ(e.walk.entry, "geosite:ru-blocked");
         EXPECT_EQ(e.walk.field, RouteField::domain);
         EXPECT_EQ(e.walk.target, RouteTarget::proxy);
         EXPECT_EQ(e.walk.outbound_tag, "proxy");
         EXPECT_EQ(e.mode, RoutingMode::smart);
         EXPECT_FALSE(e.approximate);
         EXPECT_FALSE(e.panel);
         EXPECT_EQ(e.node_name, "Amsterdam");
         // Both geodata files are present, so no rule leaves a note; the test without geosite.dat
         // shows the opposite.
         EXPECT_TRUE(e.walk.notes.empty());
       }},
      {"connected on sing-box in panel mode: approximate, explained as smart", "blocked.example",
       [](ExplainRequest& r) {
         r.node = with_panel("Panel");
         // The running mode is panel, but on sing-box the provider's rules are not used: mode
         // comes back as smart, panel as false, and approximate is set.
         r.running =
             measurements::RunningRoute{.engine = engine_types::EngineKind::sing_box, .mode = RoutingMode::panel};
       },
       [](const RouteExplanation& e) {
         EXPECT_TRUE(e.approximate);
         EXPECT_EQ(e.mode, RoutingMode::smart);
         EXPECT_FALSE(e.panel);
         EXPECT_EQ(e.walk.entry, "geosite:ru-blocked");
       }},
      {"connected on xray in panel mode: the provider's rules, a second pass by address", "site.example",
       [](ExplainRequest& r) {
         r.node = with_panel("Panel");
         r.settings.route.mode = RoutingMode::global;  // the running mode counts, not the settings'
         r.running = measurements::RunningRoute{.engine = engine_types::EngineKind::xray, .mode = RoutingMode::panel};
         r.addresses = {"198.51.100.7"};
       },
       [](const RouteExplanation& e) {
         EXPECT_FALSE(e.approximate);
         EXPECT_EQ(e.mode, RoutingMode::panel);
         EXPECT_TRUE(e.panel);
         // Reported in the provider's own spelling, not turned into IPIfNonMatch.
         EXPECT_EQ(e.walk.domain_strategy, "ipifnonmatch");
         EXPECT_EQ(e.walk.entry, "198.51.100.0/24");
         EXPECT_EQ(e.walk.matched_ip, "198.51.100.7");
         EXPECT_TRUE(e.walk.by_resolved_ip);
         EXPECT_EQ(e.walk.target, RouteTarget::direct);
       }},
      {"panel mode on a location without a provider configuration", "blocked.example",
       [](ExplainRequest& r) { r.settings.route.mode = RoutingMode::panel; },
       [](const RouteExplanation& e) {
         // The mode stays as the settings have it, while the panel flag tells whether a provider's
         // configuration was used; this location has none.
         EXPECT_EQ(e.mode, RoutingMode::panel);
         EXPECT_FALSE(e.panel);
       }},
      {"settings' xray: the fragment rule holds", "frag.example",
       [](ExplainRequest& r) { r.fragment = fragment_for("frag.example"); },
       [](const RouteExplanation& e) {
         EXPECT_FALSE(e.approximate);
         // A fragment rule has a target of its own, so the answer can tell it from an ordinary
         // direct connection.
         EXPECT_EQ(e.walk.target, RouteTarget::direct_fragment);
       }},
      {"settings' mihomo on a location it carries: approximate, no fragment rule", "frag.example",
       [](ExplainRequest& r) {
         r.settings.core = settings::EngineKind::mihomo;
         // The rule is given but has no effect on mihomo: frag.example falls to the default route
         // and the proxy, where xray in the case above answers direct_fragment.
         r.fragment = fragment_for("frag.example");
       },
       [](const RouteExplanation& e) {
         EXPECT_TRUE(e.approximate);
         EXPECT_EQ(e.walk.field, RouteField::default_);
         EXPECT_EQ(e.walk.target, RouteTarget::proxy);
       }},
      {"settings' mihomo on a location it refuses: xray, with the fragment rule", "frag.example",
       [](ExplainRequest& r) {
         // The settings ask for mihomo, but this location is explained on xray instead:
         // approximate is false, the mode stays panel, and the fragment rule applies.
         r.node = chained("Chain");
         r.settings.core = settings::EngineKind::mihomo;
         r.settings.route.mode = RoutingMode::panel;
         r.fragment = fragment_for("frag.example");
       },
       [](const RouteExplanation& e) {
         EXPECT_FALSE(e.approximate);
         EXPECT_EQ(e.mode, RoutingMode::panel);
         EXPECT_EQ(e.walk.target, RouteTarget::direct_fragment);
       }},
      {"settings' sing-box on a location it carries: approximate, the fragment rule holds", "frag.example",
       [](ExplainRequest& r) {
         r.settings.core = settings::EngineKind::sing_box;
         // On sing-box panel turns into smart here too, with nothing running; unlike mihomo it
         // keeps the fragment rule.
         r.settings.route.mode = RoutingMode::panel;
         r.fragment = fragment_for("frag.example");
       },
       [](const RouteExplanation& e) {
         EXPECT_TRUE(e.approximate);
         EXPECT_EQ(e.mode, RoutingMode::smart);
         EXPECT_EQ(e.walk.target, RouteTarget::direct_fragment);
       }},
      {"settings' sing-box on a location it refuses: xray", "blocked.example",
       [](ExplainRequest& r) {
         r.node = chained("Chain");
         r.settings.core = settings::EngineKind::sing_box;
       },
       [](const RouteExplanation& e) { EXPECT_FALSE(e.approximate); }},
      {"the user's direct entry", "a.shop.ru", [](ExplainRequest& r) { r.settings.route.customDirect = {"shop.ru"}; },
       [](const RouteExplanation& e) {
         // The user writes shop.ru and the rule holds domain:shop.ru, which covers a.shop.ru. It
         // wins over the built-in domain:ru, which fits the same host.
         EXPECT_EQ(e.walk.entry, "domain:shop.ru");
         EXPECT_EQ(e.walk.target, RouteTarget::direct);
         EXPECT_TRUE(e.walk.custom);
       }},
      {"the user's proxy entry", "a.shop.ru", [](ExplainRequest& r) { r.settings.route.customProxy = {"*.shop.ru"}; },
       [](const RouteExplanation& e) {
         // The wildcard *.shop.ru becomes the same entry as the plain form. It sends the host to
         // the proxy, although the built-in domain:ru alone would send it direct.
         EXPECT_EQ(e.walk.entry, "domain:shop.ru");
         EXPECT_EQ(e.walk.target, RouteTarget::proxy);
         EXPECT_TRUE(e.walk.custom);
       }},
      {"a built-in entry only", "a.shop.ru", [](ExplainRequest&) {},
       [](const RouteExplanation& e) {
         EXPECT_EQ(e.walk.entry, "domain:ru");
         EXPECT_EQ(e.walk.target, RouteTarget::direct);
         EXPECT_FALSE(e.walk.custom);
       }},
      {"the same entry built in and the user's", "a.shop.ru",
       [](ExplainRequest& r) { r.settings.route.customDirect = {"ru"}; },
       [](const RouteExplanation& e) {
         EXPECT_EQ(e.walk.entry, "domain:ru");
         // The entry reads the same in both lists, and the user's copy is enough to make custom
         // true.
         EXPECT_TRUE(e.walk.custom);
       }},
      {"the user's address block for an address host", "192.0.2.7",
       [](ExplainRequest& r) { r.settings.route.customProxy = {"192.0.2.0/24"}; },
       [](const RouteExplanation& e) {
         EXPECT_EQ(e.walk.field, RouteField::ip);
         EXPECT_EQ(e.walk.entry, "192.0.2.0/24");
         EXPECT_EQ(e.walk.target, RouteTarget::proxy);
         EXPECT_TRUE(e.walk.custom);
       }},
      {"geoip from the file for an address host", "77.88.8.8", [](ExplainRequest&) {},
       [](const RouteExplanation& e) {
         EXPECT_EQ(e.walk.entry, "geoip:ru");
         EXPECT_EQ(e.walk.target, RouteTarget::direct);
         EXPECT_FALSE(e.walk.custom);
       }},
      // AsIs: the addresses of a name are not routed by.
      {"a name's addresses under the builder's AsIs", "site.example",
       [](ExplainRequest& r) { r.addresses = {"192.0.2.7"}; },
       [](const RouteExplanation& e) {
         // The address is given, yet no rule is matched by it; under the provider's ipifnonmatch
         // an address of the name did decide.
         EXPECT_EQ(e.walk.field, RouteField::default_);
         EXPECT_EQ(e.walk.target, RouteTarget::proxy);
       }},
      {"no rule matches: the first outbound", "site.example",
       [](ExplainRequest& r) { r.settings.route.mode = RoutingMode::global; },
       [](const RouteExplanation& e) {
         EXPECT_EQ(e.walk.field, RouteField::default_);
         // The default route belongs to no rule, so there is no index to report.
         EXPECT_EQ(e.walk.rule_index, std::nullopt);
         EXPECT_EQ(e.walk.outbound_tag, "proxy");
         EXPECT_EQ(e.walk.target, RouteTarget::proxy);
         EXPECT_EQ(e.mode, RoutingMode::global);
       }},
      {"a balancing location: the catch-all rule names the balancer", "site.example",
       [](ExplainRequest& r) {
         r.node = balanced("Pool");
         r.settings.route.mode = RoutingMode::global;
       },
       [](const RouteExplanation& e) {
         EXPECT_TRUE(e.walk.balancer);
         // With a balancer the walk ends at a rule and not at the default route, and this field
         // carries the balancer's tag in place of an outbound's.
         EXPECT_EQ(e.walk.outbound_tag, "proxy-balancer");
         EXPECT_EQ(e.walk.target, RouteTarget::proxy);
         EXPECT_EQ(e.walk.field, RouteField::network);
       }},
      {"blocked-only mode: everything else direct", "site.example",
       [](ExplainRequest& r) { r.settings.route.mode = RoutingMode::blocked_only; },
       [](const RouteExplanation& e) {
         // This mode turns the fallback round: global mode sends the same host to the proxy.
         EXPECT_EQ(e.walk.outbound_tag, "direct");
         EXPECT_EQ(e.walk.target, RouteTarget::direct);
       }},
      {"TUN: the front's inbound sniffs TLS, so the name is seen", "blocked.example",
       [](ExplainRequest& r) {
         // The flag on the request and the mode in the settings are separate inputs; the split
         // cases below set only the flag, and that is enough for a split to count.
         r.tun = true;
         r.settings.mode = settings::ConnectionMode::tun;
       },
       [](const RouteExplanation& e) {
         // As the name is not hidden, rules by domain still apply and the blocked list matches as
         // it does without TUN.
         EXPECT_FALSE(e.walk.domain_hidden);
         EXPECT_EQ(e.walk.entry, "geosite:ru-blocked");
         EXPECT_EQ(e.split, options::SplitMode::off);
       }},
      {"TUN with split applications", "blocked.example",
       [](ExplainRequest& r) {
         // A split counts when TUN is on, a split mode is set and the list of applications is not
         // empty. The next two cases each leave out one of these and get off.
         r.tun = true;
         r.settings.split = options::SplitMode::bypass;
         r.settings.splitApps = {"game.exe"};
       },
       [](const RouteExplanation& e) { EXPECT_EQ(e.split, options::SplitMode::bypass); }},
      {"split applications without TUN do not count", "blocked.example",
       [](ExplainRequest& r) {
         r.settings.split = options::SplitMode::only;
         r.settings.splitApps = {"game.exe"};
       },
       [](const RouteExplanation& e) { EXPECT_EQ(e.split, options::SplitMode::off); }},
      {"a split mode without applications does not count", "blocked.example",
       [](ExplainRequest& r) {
         r.tun = true;
         r.settings.split = options::SplitMode::only;
       },
       [](const RouteExplanation& e) { EXPECT_EQ(e.split, options::SplitMode::off); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case keeps one case's changes out of the next. The cache is shared,
    // so geodata read for an early case can serve later ones.
    ExplainRequest r = request(c.host);
    c.given(r);
    const auto explained = measurements::explain_route(r, cache);
    // Has to be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(explained.has_value()) << explained.error().message;
    // Holds for the whole table, also for the AsIs case, where addresses are given and not used.
    EXPECT_FALSE(explained->ips_ignored);
    c.check(*explained);
  }
}

// Takes geosite.dat away before anything is read. A rule that needs it is passed over with a note,
// and the walk goes on to one that needs no file.
TEST_F(SiteRoute, MissingGeositeLeavesANoteAndTheNextRuleDecides) {
  std::filesystem::remove(cores / "geosite.dat");
  const auto explained = measurements::explain_route(request("a.shop.ru"), cache);
  ASSERT_TRUE(explained.has_value());
  // geosite:private comes before the built-in direct list, which matches by its "domain:ru".
  EXPECT_EQ(explained->walk.entry, "domain:ru");
  EXPECT_EQ(explained->walk.target, RouteTarget::direct);
  // front() needs at least one note, so an empty list must end the test here.
  ASSERT_FALSE(explained->walk.notes.empty());
  const routecheck::RouteProblem& first = explained->walk.notes.front();
  EXPECT_EQ(first.code, RouteProblemCode::geo_missing);
  EXPECT_EQ(first.detail, "geosite:private");
  // The note belongs to a rule before the one that decided. If no rule had decided, value_or(0)
  // would make the check fail, as no index is below 0.
  EXPECT_LT(first.index, explained->walk.rule_index.value_or(0));
  // The file came back: read again, since nothing was stored.
  SetUp();
  // lan.example is in the private list, the very one reported missing above, so a match shows that
  // the same cache now uses the new file.
  const auto again = measurements::explain_route(request("lan.example"), cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->walk.entry, "geosite:private");
  EXPECT_TRUE(again->walk.notes.empty());
}

// Counts reads over four explanations with one cache. The cases depend on their order: the second
// reads nothing because the first filled the cache, and the third changes the write time but not
// the content.
TEST_F(SiteRoute, GeositeIsReadOnceUntilItChanges) {
  struct Case {
    std::string_view name;
    std::function<void()> change;
    int geosite_reads;
  };
  const Case cases[] = {
      {"first explanation", [] {}, 1},
      {"second explanation", [] {}, 0},
      {"a new last-write time", [&] { stamp(cores / "geosite.dat", 2); }, 1},
      {"unchanged again", [] {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taken after the change and just before the call, so the difference is what this one
    // explanation read and not the total so far.
    const int before = files->reads("geosite.dat");
    const auto explained = measurements::explain_route(request("blocked.example"), cache);
    ASSERT_TRUE(explained.has_value());
    // The answer has to be the same whether the list came from the file or from the cache.
    EXPECT_EQ(explained->walk.entry, "geosite:ru-blocked");
    EXPECT_EQ(files->reads("geosite.dat") - before, c.geosite_reads);
  }
}

TEST_F(SiteRoute, ARefusedBuildIsAnsweredNotWalked) {
  ExplainRequest r = request("blocked.example");
  // A bare number is not an outbound object, so no document can be built from this location.
  r.node.extraOutbounds.push_back(Value(5));
  const auto explained = measurements::explain_route(r, cache);
  ASSERT_FALSE(explained.has_value());
  EXPECT_FALSE(explained.error().message.empty());
  // Nothing was looked up for a document that does not exist.
  EXPECT_EQ(files->reads("geosite.dat"), 0);
}

// Only the writer runs here, so the values need not fit together as those of a real walk would:
// there is a note for rule 5 although rule 3 decided.
TEST(SiteRouteJson, WritesTheAnswersRule) {
  RouteExplanation e;
  e.walk.rule_index = 3;
  e.walk.field = RouteField::ip;
  e.walk.entry = "geoip:ru";
  e.walk.by_resolved_ip = true;
  e.walk.matched_ip = "192.0.2.1";
  e.walk.outbound_tag = "direct";
  e.walk.target = RouteTarget::direct_fragment;
  e.walk.loopback = {"lo0", "lo1"};
  e.walk.domain_strategy = "IPIfNonMatch";
  // Notes are written in the order they are held, here 0, 5, 2, and not sorted by index. The last
  // has no detail and gives null.
  e.walk.notes = {{0, RouteProblemCode::geo_missing, "geosite:cn"},
                  {5, RouteProblemCode::loopback_depth, "lo4"},
                  {2, RouteProblemCode::protocol, std::nullopt}};
  e.walk.custom = true;
  e.walk.domain_hidden = true;
  e.node_name = "Amsterdam";
  e.mode = RoutingMode::games_media;
  e.panel = true;
  e.approximate = true;
  e.split = options::SplitMode::only;
  e.ips_ignored = true;
  json::Writer w;
  measurements::write_route_explanation(w, e);
  // Compares the text and not a parsed tree, so a key that moves or is renamed fails as well.
  EXPECT_EQ(w.text(),
            R"({"ruleIndex":3,"field":"ip","entry":"geoip:ru","byResolvedIp":true,"matchedIp":"192.0.2.1",)"
            R"("outboundTag":"direct","balancer":false,"target":"direct_fragment","loopback":["lo0","lo1"],)"
            R"("domainStrategy":"IPIfNonMatch","notes":[{"index":0,"code":"geo_missing","detail":"geosite:cn"},)"
            R"({"index":5,"code":"loopback_depth","detail":"lo4"},{"index":2,"code":"protocol","detail":null}],)"
            R"("custom":true,"nodeName":"Amsterdam","mode":"games_media","panel":true,"approximate":true,)"
            R"("split":"only","domainHidden":true,"ipsIgnored":true})");

  // The default route: no index, entry or address.
  json::Writer plain;
  measurements::write_route_explanation(plain, RouteExplanation{});
  // Parsed this time, since what matters is only how empty values come out: null for the optional
  // ones and an empty array for the list.
  const Value tree = Value::parse(plain.text());
  EXPECT_TRUE(tree.at("ruleIndex").is_null());
  EXPECT_EQ(tree.at("field"), "default");
  EXPECT_TRUE(tree.at("entry").is_null());
  EXPECT_TRUE(tree.at("matchedIp").is_null());
  EXPECT_EQ(tree.at("loopback"), Value::array());

  // Both are what the interface's contract says a site check's rule is.
  const contract::Contract program = commands::program_contract();
  // The full and the empty answer both go through the contract, so values that may be null are
  // checked in both states.
  for (const std::string& text : {w.text(), plain.text()}) {
    const auto checked = contract::check(Value::parse(text), "SiteRule", program, "rule");
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

// Pins the strings given for the enums. target_name and target_code differ by more than case:
// DirectFragment against direct_fragment. Nothing here notices an enumerator without a row, so a
// new one has to be added by hand.
TEST(SiteRouteJson, NamesOfEveryTargetFieldAndNote) {
  const std::pair<RouteTarget, std::string_view> targets[] = {{RouteTarget::proxy, "Proxy"},
                                                              {RouteTarget::direct, "Direct"},
                                                              {RouteTarget::direct_fragment, "DirectFragment"},
                                                              {RouteTarget::block, "Block"}};
  for (const auto& [target, name] : targets) EXPECT_EQ(measurements::target_name(target), name);
  const std::pair<RouteTarget, std::string_view> codes[] = {{RouteTarget::proxy, "proxy"},
                                                            {RouteTarget::direct, "direct"},
                                                            {RouteTarget::direct_fragment, "direct_fragment"},
                                                            {RouteTarget::block, "block"}};
  for (const auto& [target, code] : codes) EXPECT_EQ(measurements::target_code(target), code);
  // The enumerator ends in an underscore because default is a C++ keyword; the code written out
  // has none.
  const std::pair<RouteField, std::string_view> fields[] = {
      {RouteField::domain, "domain"},   {RouteField::ip, "ip"},           {RouteField::port, "port"},
      {RouteField::network, "network"}, {RouteField::inbound, "inbound"}, {RouteField::default_, "default"}};
  for (const auto& [field, code] : fields) EXPECT_EQ(measurements::field_code(field), code);
  const std::pair<RouteProblemCode, std::string_view> notes[] = {
      {RouteProblemCode::protocol, "protocol"},
      {RouteProblemCode::unsupported_field, "unsupported_field"},
      {RouteProblemCode::geo_missing, "geo_missing"},
      {RouteProblemCode::ext_file, "ext_file"},
      {RouteProblemCode::regex_invalid, "regex_invalid"},
      {RouteProblemCode::missing_outbound, "missing_outbound"},
      {RouteProblemCode::loopback_depth, "loopback_depth"}};
  for (const auto& [code, name] : notes) EXPECT_EQ(measurements::note_code(code), name);
}

}  // namespace
