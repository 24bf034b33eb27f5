#pragma once
// The routing-mode plan every engine that carries traffic follows: which connections go to the
// proxy, direct or the block, and which resolver answers which names. Engine-neutral: each
// builder renders the rules and resolver entries in its own form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"
#include "core/routing/rules.hpp"

namespace route_plan {

enum class Target : std::uint8_t { proxy, direct, block, fragment, dns };
enum class Inbound : std::uint8_t { probe, dns, dns_tunnel, games };
enum class Resolver : std::uint8_t { remote, direct };
enum class Match : std::uint8_t { inbound, resolver_endpoint, domain, ip, network };

struct Rule {
  Match match = Match::domain;
  Target target = Target::proxy;
  std::vector<std::string> texts;  // domain or IP rule texts
  Inbound inbound = Inbound::probe;
  Resolver resolver = Resolver::remote;
  std::string network;  // "udp" or "tcp,udp"
  std::string port;     // a port range such as "50000-65535"; empty for none
  bool operator==(const Rule&) const = default;
};

// The route's custom proxy and direct lists, split into domain and IP rules. A builder splits them
// once and hands the result to both plans.
struct UserRules {
  rules::UserRules proxy;
  rules::UserRules direct;
};
UserRules split_user_rules(const options::RouteOptions& route);

struct RuleInput {
  const options::RouteOptions& route;
  const options::FragmentRule* fragment = nullptr;
  bool dns_inbound = false;          // the engine has a DNS inbound and tunnel (xray with a DNS port)
  bool resolver_endpoints = false;   // the engine routes the resolvers' own endpoints (xray)
  bool direct_resolver_udp = false;  // the direct resolver is plain UDP
  bool games_inbound = false;        // a games port is set
  const UserRules* user = nullptr;   // `route`'s custom lists already split; split here when absent
};

struct RulePlan {
  std::vector<Rule> rules;
  Target remainder = Target::proxy;  // where unmatched TCP and UDP go
};

// First match wins; the remainder is not among the rules.
RulePlan routing_rules(const RuleInput& in);

struct ResolverEntry {
  Resolver resolver = Resolver::remote;
  std::optional<std::vector<std::string>> domains;  // absent: the fallback
  bool operator==(const ResolverEntry&) const = default;
};

// "full:" + each server host of the node that is not an IP literal, and the remote resolver's
// host when it is DNS over HTTPS by name.
std::vector<std::string> server_name_rules(const Node& node, const dns::DnsServer& remote);

// In the order the resolvers are listed.
std::vector<ResolverEntry> resolver_plan(const std::vector<std::string>& server_names,
                                         const options::RouteOptions& route, const options::FragmentRule* fragment);
// The same with `route`'s custom lists already split; the names and the lists move into the plan.
std::vector<ResolverEntry> resolver_plan(std::vector<std::string> server_names, const options::RouteOptions& route,
                                         const options::FragmentRule* fragment, UserRules user);

}  // namespace route_plan
