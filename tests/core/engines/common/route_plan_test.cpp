/*
 * Checks the plan that turns routing options into an ordered rule list, a target for the remaining
 * traffic and a list of resolvers. routing_rules and resolver_plan are both fed from the same
 * RouteOptions, so a change to a mode or a custom list has to suit both. server_name_rules is
 * separate: it takes a node and a DNS server and gives exact-name rules for the hosts they use.
 * Rules are compared by position, because their order is part of the result.
 */
#include "core/engines/common/route_plan.hpp"

#include <gtest/gtest.h>

namespace {

using options::RoutingMode;
using route_plan::Match;
using route_plan::Resolver;
using route_plan::Target;

// The input of an engine without the DNS inbound, games inbound or fragment.
route_plan::RuleInput input(const options::RouteOptions& r, bool resolver_endpoints = false) {
  // The fields are set by position, so a new or moved field in RuleInput would change their
  // meaning here without a word.
  return {r, nullptr, false, resolver_endpoints, false, false};
}

// Sets the mode and leaves the other options at their defaults, so a test shows the effect of the
// mode alone.
options::RouteOptions route(RoutingMode mode) {
  options::RouteOptions r;
  r.mode = mode;
  return r;
}

// The two modes must give equal results in rules, remainder and resolvers. A special case for one
// of them would show up here.
TEST(RoutePlan, PanelIsSmart) {
  options::RouteOptions panel = route(RoutingMode::panel);
  // One domain and one address range, so both kinds of custom rule take part in the comparison.
  panel.customDirect = {"example.org", "192.0.2.0/24"};
  // Copied after the list is filled, which leaves the mode as the single difference.
  options::RouteOptions smart = panel;
  smart.mode = RoutingMode::smart;
  const auto a = route_plan::routing_rules(input(panel, true));
  const auto b = route_plan::routing_rules(input(smart, true));
  EXPECT_EQ(a.rules, b.rules);
  EXPECT_EQ(a.remainder, b.remainder);
  EXPECT_EQ(route_plan::resolver_plan({"full:a.example"}, panel, nullptr),
            route_plan::resolver_plan({"full:a.example"}, smart, nullptr));
}

TEST(RoutePlan, GlobalIsTheHeadOnly) {
  // An engine without DNS inbound or resolver endpoint rules gets the probe and private rules.
  const auto plan = route_plan::routing_rules(input(route(RoutingMode::global)));
  // Stops the test if a rule is missing, because the lines below index the list directly.
  ASSERT_EQ(plan.rules.size(), 3u);
  EXPECT_EQ(plan.rules[0].match, Match::inbound);
  EXPECT_EQ(plan.rules[0].inbound, route_plan::Inbound::probe);
  EXPECT_EQ(plan.rules[1].texts, std::vector<std::string>{"geosite:private"});
  EXPECT_EQ(plan.rules[2].texts, std::vector<std::string>{"geoip:private"});
  EXPECT_EQ(plan.remainder, Target::proxy);
  // Without custom names the remote resolver stands alone, and its empty optional means that it is
  // not tied to a list of names.
  const auto resolvers = route_plan::resolver_plan({}, route(RoutingMode::global), nullptr);
  EXPECT_EQ(resolvers, (std::vector<route_plan::ResolverEntry>{{Resolver::remote, std::nullopt}}));
}

TEST(RoutePlan, ProxyListOfAddressesOnly) {
  options::RouteOptions r = route(RoutingMode::global);
  // Neither entry is a domain: the first is an address range, the second must not be turned into a
  // name.
  r.customProxy = {"10.0.0.0/8", "not a rule ::"};
  const auto plan = route_plan::routing_rules(input(r));
  const auto domain_rules = std::ranges::count_if(
      plan.rules, [](const auto& rule) { return rule.match == Match::domain && rule.target == Target::proxy; });
  EXPECT_EQ(domain_rules, 0);
  // A resolver entry for proxied names would have nothing to cover here, so the remote one has to
  // remain alone.
  EXPECT_EQ(route_plan::resolver_plan({}, r, nullptr).size(), 1u);
}

TEST(RoutePlan, GamesAddressRules) {
  // Returns the texts of the last rule if it matches addresses, otherwise an empty list. An empty
  // result for games thus means that its rules do not end in an address rule. The remainder is
  // checked on each call, so both modes must send other traffic directly.
  const auto last_ip_rule = [](RoutingMode mode) {
    const auto plan = route_plan::routing_rules(input(route(mode)));
    EXPECT_EQ(plan.remainder, Target::direct);
    return plan.rules.back().match == Match::ip ? plan.rules.back().texts : std::vector<std::string>{};
  };
  EXPECT_EQ(last_ip_rule(RoutingMode::games), std::vector<std::string>{});
  EXPECT_EQ(last_ip_rule(RoutingMode::games_media),
            (std::vector<std::string>{"geoip:telegram", "geoip:facebook", "geoip:twitter", "geoip:netflix"}));
}

TEST(RoutePlan, ServerNamesSkipAddressesAndAddTheDohName) {
  Node n;
  n.address = "192.0.2.1";
  n.outbound =
      json::Value::parse(R"({"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":"dl.example"}}}})");
  EXPECT_EQ(route_plan::server_name_rules(n, *dns::parse_dns_server("https://dns.example/dns-query")),
            (std::vector<std::string>{"full:dl.example", "full:dns.example"}));
  EXPECT_EQ(route_plan::server_name_rules(n, *dns::parse_dns_server("tcp://1.1.1.1")),
            (std::vector<std::string>{"full:dl.example"}));
}

}  // namespace
