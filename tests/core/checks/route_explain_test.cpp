/*
 * Checks how sitecheck::walk_route takes a host through a routing document to an outbound, and
 * which geo codes wanted_geo_codes collects from such a document. Small builders make the JSON
 * rules and outbounds, document() wraps them in a config, and each walk is compared with the
 * expected RouteWalk, whole in the first test and by single fields in the others. Geodata is
 * passed as {} to every walk, so a geosite entry in a walked rule can give only a note. Each test
 * builds its own documents, so no state passes between them.
 */
#include "core/checks/route_explain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using json::Value;
using routecheck::RouteField;
using routecheck::RouteProblem;
using routecheck::RouteProblemCode;
using sitecheck::RouteTarget;
using sitecheck::RouteWalk;

// With settings left out the object is empty: a loopback then has no inboundTag, and a freedom
// outbound no fragment.
Value outbound(std::string tag, std::string protocol, Value settings = Value::object()) {
  return {{"tag", std::move(tag)}, {"protocol", std::move(protocol)}, {"settings", std::move(settings)}};
}

// The inbound named here is the one the connection comes back in on, so a rule can pick it up
// again by inboundTag.
Value loopback(std::string tag, std::string inbound) {
  return outbound(std::move(tag), "loopback", {{"inboundTag", std::move(inbound)}});
}

// Puts in a single condition under the given key, so the field and entry a case expects can come
// only from it. The entries may be an array or one comma-separated string. A test that needs a
// second condition adds its key to the returned object.
Value rule(std::string outbound_tag, std::string key, Value entries) {
  return {{"type", "field"}, {"outboundTag", std::move(outbound_tag)}, {std::move(key), std::move(entries)}};
}

// An xray document as the builder writes it: the TUN front's inbound sniffing TLS, the proxy
// first among the outbounds.
Value document(std::vector<Value> list, std::string strategy = "AsIs") {
  // The list order becomes the rule order, and so the rule_index that the tests expect.
  Value rules = Value::array();
  for (Value& r : list) rules.push_back(std::move(r));
  // Positions matter here: the sniffing test edits inbounds[0] in place, and a host that no rule
  // matches goes to the first outbound. Tests append their own outbounds after these four, so
  // "proxy" stays the default.
  return {{"inbounds",
           {{{"tag", "socks-in"}, {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}}}},
            {{"tag", "http-in"}}}},
          {"outbounds",
           {outbound("proxy", "vless"), outbound("direct", "freedom"), outbound("block", "blackhole"),
            outbound("dns-out", "dns")}},
          {"routing", {{"domainStrategy", std::move(strategy)}, {"rules", std::move(rules)}}}};
}

// Leaves the rule index, field, entry, notes and flags at their defaults. Cases that assign the
// result over an expected walk reset the strategy to "AsIs" too, so one with another strategy must
// set it after this call.
RouteWalk walked(std::string tag, RouteTarget target) {
  RouteWalk w;
  w.outbound_tag = std::move(tag);
  w.target = target;
  w.domain_strategy = "AsIs";
  return w;
}

TEST(RouteWalk, WalksTheDocumentAsXrayRoutes) {
  // Every case gets both, also the AsIs ones that must ignore them. The second does not parse, and
  // the walk must pass over it without a note.
  const std::vector<std::string> addresses = {"192.0.2.1", "not an address"};
  // A matched entry found in this set is reported as custom. "full:example.com" is left out on
  // purpose of the expectations below: it matches the same host but is not the same text, so its
  // walk stays unmarked.
  const std::set<std::string, std::less<>> custom = {"domain:example.com", "10.0.0.0/8"};
  struct Case {
    std::string_view name;
    Value doc;
    std::string host;
    bool tun;
    std::function<void(RouteWalk&)> expected;  // changes to an AsIs default through "proxy"
  };
  const Case cases[] = {
      {"no rule matches: the first outbound", document({}), "example.com", false, [](RouteWalk&) {}},
      {"domain rule, user's own", document({rule("direct", "domain", {"domain:example.com"})}), "www.example.com",
       false,
       [](RouteWalk& w) {
         w = walked("direct", RouteTarget::direct);
         w.rule_index = 0;
         w.field = RouteField::domain;
         w.entry = "domain:example.com";
         w.custom = true;
       }},
      {"domain rule, built in", document({rule("direct", "domain", {"full:example.com"})}), "example.com", false,
       [](RouteWalk& w) {
         w = walked("direct", RouteTarget::direct);
         w.rule_index = 0;
         w.field = RouteField::domain;
         w.entry = "full:example.com";
       }},
      // Its geodata is not loaded: a note at its place, and the next rule decides.
      {"geosite without geodata",
       document({rule("direct", "domain", {"geosite:cn"}), rule("block", "domain", {"domain:example.com"})}),
       "example.com", false,
       [](RouteWalk& w) {
         w = walked("block", RouteTarget::block);
         w.rule_index = 1;
         w.field = RouteField::domain;
         w.entry = "domain:example.com";
         // The note carries the index of the rule that raised it, 0, while the walk's own
         // rule_index is 1, the rule that decided.
         w.notes = {RouteProblem{0, RouteProblemCode::geo_missing, "geosite:cn"}};
         w.custom = true;
       }},
      {"AsIs: addresses are not looked at", document({rule("direct", "ip", {"192.0.2.0/24"})}), "example.com", false,
       [](RouteWalk&) {}},
      {"IPIfNonMatch in lower case: a second pass with the addresses",
       document({rule("direct", "ip", {"192.0.2.0/24"})}, "ipifnonmatch"), "example.com", false,
       [](RouteWalk& w) {
         w = walked("direct", RouteTarget::direct);
         // The strategy is compared without regard to case but reported as the document spells it.
         w.domain_strategy = "ipifnonmatch";
         w.rule_index = 0;
         w.field = RouteField::ip;
         w.entry = "192.0.2.0/24";
         w.matched_ip = "192.0.2.1";
         w.by_resolved_ip = true;
       }},
      {"IPOnDemand: the addresses at once",
       document({rule("block", "ip", {"192.0.2.1"}), rule("direct", "domain", {"example.com"})}, "IPOnDemand"),
       "example.com", false,
       [](RouteWalk& w) {
         w = walked("block", RouteTarget::block);
         w.domain_strategy = "IPOnDemand";
         w.rule_index = 0;
         w.field = RouteField::ip;
         w.entry = "192.0.2.1";
         w.matched_ip = "192.0.2.1";
         w.by_resolved_ip = true;
       }},
      {"an address host is matched by its address", document({rule("direct", "ip", {"10.0.0.0/8"})}), "10.1.2.3", true,
       [](RouteWalk& w) {
         w = walked("direct", RouteTarget::direct);
         w.rule_index = 0;
         w.field = RouteField::ip;
         w.entry = "10.0.0.0/8";
         // The matched address is the host itself and not a resolved one, so by_resolved_ip stays
         // unset, and AsIs does not stand in the way.
         w.matched_ip = "10.1.2.3";
         w.custom = true;
       }},
      {"a bracketed IPv6 host", document({rule("direct", "ip", {"::1"})}), "[::1]", false,
       [](RouteWalk& w) {
         w = walked("direct", RouteTarget::direct);
         w.rule_index = 0;
         w.field = RouteField::ip;
         w.entry = "::1";
         // The brackets are gone from the reported address, and an entry without a prefix length
         // matches that one address.
         w.matched_ip = "::1";
       }},
      {"TUN: the front's inbound", document({rule("direct", "inboundTag", {"socks-in"})}), "example.com", true,
       [](RouteWalk& w) {
         w = walked("direct", RouteTarget::direct);
         w.rule_index = 0;
         // An inbound match names no entry, so only the field is set.
         w.field = RouteField::inbound;
       }},
      {"an address host in TUN: the front's inbound, nothing hidden",
       document({rule("direct", "inboundTag", {"socks-in"})}), "10.1.2.3", true,
       [](RouteWalk& w) {
         w = walked("direct", RouteTarget::direct);
         w.rule_index = 0;
         w.field = RouteField::inbound;
       }},
      {"system proxy: its inbound", document({rule("direct", "inboundTag", {"http-in"})}), "example.com", false,
       [](RouteWalk& w) {
         w = walked("direct", RouteTarget::direct);
         w.rule_index = 0;
         w.field = RouteField::inbound;
       }},
      {"balancer", document({{{"type", "field"}, {"balancerTag", "auto"}, {"domain", {"example.com"}}}}), "example.com",
       false,
       [](RouteWalk& w) {
         // The balancer's tag stands in outbound_tag. No outbound is called "auto", yet no
         // missing_outbound note is expected, because a balancer tag is not looked up among the
         // outbounds.
         w = walked("auto", RouteTarget::proxy);
         w.rule_index = 0;
         w.field = RouteField::domain;
         w.entry = "example.com";
         w.balancer = true;
       }},
      {"unknown outbound", document({rule("nowhere", "domain", {"example.com"})}), "example.com", false,
       [](RouteWalk& w) {
         // The tag is kept as the rule has it, although nothing carries it, and the target falls
         // to block instead of the first outbound.
         w = walked("nowhere", RouteTarget::block);
         w.rule_index = 0;
         w.field = RouteField::domain;
         w.entry = "example.com";
         w.notes = {RouteProblem{0, RouteProblemCode::missing_outbound, "nowhere"}};
       }},
      {"DNS outbound", document({rule("dns-out", "domain", {"example.com"})}), "example.com", false,
       [](RouteWalk& w) {
         w = walked("dns-out", RouteTarget::block);
         w.rule_index = 0;
         w.field = RouteField::domain;
         w.entry = "example.com";
       }},
      {"no outbounds at all", Value{{"routing", {{"rules", Value::array()}}}}, "example.com", false,
       [](RouteWalk& w) {
         w = walked("", RouteTarget::block);
         // No rule is behind this note, so its index is just 0 and its detail the empty tag. The
         // strategy still reads "AsIs", which the document does not state.
         w.notes = {RouteProblem{0, RouteProblemCode::missing_outbound, ""}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the walk that no rule touches, and the case then changes what differs. The
    // comparison below takes in the whole walk, so a field a case forgets shows up as a failure.
    RouteWalk expected = walked("proxy", RouteTarget::proxy);
    c.expected(expected);
    const sitecheck::RouteWalkInput input{
        .host = c.host, .addresses = addresses, .tun = c.tun, .custom_rules = &custom};
    EXPECT_EQ(sitecheck::walk_route(c.doc, input, {}), expected);
  }
}

TEST(RouteWalk, TunHidesTheNameUnlessTheFrontSniffsIt) {
  struct Case {
    std::string_view name;
    Value sniffing;
    // Expected with TUN on; without TUN the name is visible whatever the sniffing says.
    bool hidden;
  };
  const Case cases[] = {
      {"sniffing TLS", {{"enabled", true}, {"destOverride", {"tls"}}}, false},
      {"as a comma list", {{"enabled", true}, {"destOverride", "http, tls"}}, false},
      {"sniffing off", {{"enabled", false}, {"destOverride", {"tls"}}}, true},
      {"no TLS", {{"enabled", true}, {"destOverride", {"http"}}}, true},
      {"excluded", {{"enabled", true}, {"destOverride", {"tls"}}, {"domainsExcluded", {"domain:example.com"}}}, true},
      {"excluded elsewhere",
       {{"enabled", true}, {"destOverride", {"tls"}}, {"domainsExcluded", {"other.example"}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two rules show what the walk had to go on: direct means the name was seen, block means
    // only the address was. The strategy is AsIs, so a resolved address would not be tried as long
    // as the name is known.
    Value doc = document({rule("direct", "domain", {"example.com"}), rule("block", "ip", {"192.0.2.1"})});
    // inbounds[0] is "socks-in", the inbound that TUN connections arrive on.
    doc["inbounds"][0]["sniffing"] = c.sniffing;
    const std::vector<std::string> addresses = {"192.0.2.1"};
    for (const bool tun : {true, false}) {
      SCOPED_TRACE(tun ? "TUN" : "system proxy");
      const RouteWalk walk =
          sitecheck::walk_route(doc, {.host = "example.com", .addresses = addresses, .tun = tun}, {});
      const bool hidden = tun && c.hidden;
      EXPECT_EQ(walk.domain_hidden, hidden);
      // Without the name only the address rule can match.
      EXPECT_EQ(walk.target, hidden ? RouteTarget::block : RouteTarget::direct);
    }
  }
  // routeOnly: the name and the addresses together in the first pass.
  Value doc = document({rule("block", "ip", {"192.0.2.1"}), rule("direct", "domain", {"example.com"})});
  // Now the address rule comes first. By name alone the walk would pass it under AsIs and go
  // direct by rule 1; rule 0 shows that the addresses counted as well.
  doc["inbounds"][0]["sniffing"]["routeOnly"] = true;
  const std::vector<std::string> addresses = {"192.0.2.1"};
  const RouteWalk walk = sitecheck::walk_route(doc, {.host = "example.com", .addresses = addresses, .tun = true}, {});
  EXPECT_EQ(walk.rule_index, 0u);
  EXPECT_TRUE(walk.by_resolved_ip);
}

TEST(RouteWalk, LoopbacksAreFollowedFourDeep) {
  struct Case {
    std::string_view name;
    int chain;
    std::vector<std::string> followed;
    std::vector<RouteProblem> notes;
    RouteTarget target;
  };
  const Case cases[] = {
      {"one", 1, {"lo0"}, {}, RouteTarget::direct},
      {"four", 4, {"lo0", "lo1", "lo2", "lo3"}, {}, RouteTarget::direct},
      // The fifth is not followed: it is classified itself.
      {"five", 5, {"lo0", "lo1", "lo2", "lo3"}, {{4, RouteProblemCode::loopback_depth, "lo4"}}, RouteTarget::proxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // lo<i> hands over to inbound in<i>, whose rule goes to lo<i+1>; the last one's goes direct.
    Value first = rule("lo0", "domain", {"example.com"});
    // Needed to end the walk: the host stays example.com after each handover, so without the
    // inbound condition this rule would match again and lead back to lo0.
    first["inboundTag"] = {"http-in"};
    Value rules = Value::array({first});
    Value doc = document({});
    for (int i = 0; i < c.chain; ++i) {
      doc["outbounds"].push_back(loopback("lo" + std::to_string(i), "in" + std::to_string(i)));
      // With chain 5, rule 0 goes to lo0 and rules 1 to 4 to lo1 to lo4. Four loopbacks are
      // followed, then rule 4 asks for lo4, hence the note {4, loopback_depth, "lo4"}. A loopback
      // left unfollowed counts as proxy.
      const std::string next = i + 1 < c.chain ? "lo" + std::to_string(i + 1) : "direct";
      rules.push_back(rule(next, "inboundTag", {"in" + std::to_string(i)}));
    }
    doc["routing"]["rules"] = rules;
    const RouteWalk walk = sitecheck::walk_route(doc, {.host = "example.com"}, {});
    EXPECT_EQ(walk.loopback, c.followed);
    EXPECT_EQ(walk.notes, c.notes);
    EXPECT_EQ(walk.target, c.target);
  }
  // A loopback without an inbound to hand over to is classified at once.
  Value doc = document({rule("lo", "domain", {"example.com"})});
  doc["outbounds"].push_back(outbound("lo", "loopback"));
  const RouteWalk walk = sitecheck::walk_route(doc, {.host = "example.com"}, {});
  EXPECT_TRUE(walk.loopback.empty());
  // The same code as for a chain that is too deep, here with nothing followed before it.
  EXPECT_EQ(walk.notes, (std::vector<RouteProblem>{{0, RouteProblemCode::loopback_depth, "lo"}}));
}

TEST(RouteWalk, FreedomWithFragmentsIsItsOwnKindOfDirect) {
  struct Case {
    std::string_view name;
    Value outbound;
    RouteTarget target;
  };
  // Each outbound is tagged "out", the tag the rule below names. Under finalmask the whole tcp
  // list counts: the fragment is found behind a noise entry. A fragment setting that is a plain
  // string changes nothing.
  const Case cases[] = {
      {"plain freedom", outbound("out", "freedom"), RouteTarget::direct},
      {"fragment object", outbound("out", "freedom", {{"fragment", {{"packets", "tlshello"}}}}),
       RouteTarget::direct_fragment},
      {"fragment not an object", outbound("out", "freedom", {{"fragment", "tlshello"}}), RouteTarget::direct},
      {"finalmask tcp fragment",
       Value{
           {"tag", "out"},
           {"protocol", "freedom"},
           {"streamSettings", {{"finalmask", {{"tcp", Value::array({{{"type", "noise"}}, {{"type", "fragment"}}})}}}}}},
       RouteTarget::direct_fragment},
      {"finalmask without fragment",
       Value{{"tag", "out"},
             {"protocol", "freedom"},
             {"streamSettings", {{"finalmask", {{"tcp", Value::array({{{"type", "noise"}}})}}}}}},
       RouteTarget::direct},
      {"blackhole", outbound("out", "blackhole"), RouteTarget::block},
      {"trojan", outbound("out", "trojan"), RouteTarget::proxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = document({rule("out", "domain", {"example.com"})});
    doc["outbounds"].push_back(c.outbound);
    EXPECT_EQ(sitecheck::walk_route(doc, {.host = "example.com"}, {}).target, c.target);
  }
}

TEST(RouteWalk, WantedGeoCodes) {
  // Covers the ways a code can be written: upper case, an attribute after @, the "domains" key, a
  // comma-separated string, and "!" before or after the geoip prefix.
  const Value doc = document({
      rule("direct", "domain", {"geosite:CN@ads", "example.com", "geosite:cn"}),
      rule("proxy", "domains", "geosite:google, geosite:ru"),
      rule("block", "ip", {" !geoip:ru", "geoip:!US", "10.0.0.0/8", "geoip:ru"}),
  });
  // Site codes come first, then address codes. "geosite:CN@ads" and "geosite:cn" both come down to
  // one "cn", and plain entries such as example.com give nothing.
  EXPECT_EQ(sitecheck::wanted_geo_codes(doc), (sitecheck::WantedCodes{{"cn", "google", "ru"}, {"ru", "us"}}));
  EXPECT_EQ(sitecheck::wanted_geo_codes(Value::object()), sitecheck::WantedCodes{});
}

}  // namespace
