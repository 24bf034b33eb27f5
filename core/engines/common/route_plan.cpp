/*
 * Turns the routing mode, the custom lists and the engine's abilities into two ordered plans:
 * traffic rules from routing_rules and name-to-resolver entries from resolver_plan. What must win
 * is pushed first: the engine's own traffic or the server names, then the user's lists, then the
 * mode's lists. The mode switches in the two functions have to stay in step, or a site's traffic
 * would take one path and its name lookup the other. No state is kept between calls.
 */
#include "core/engines/common/route_plan.hpp"

#include "core/base/ip.hpp"
#include "core/base/lists.hpp"
#include "core/engines/common/server_hosts.hpp"
#include "core/routing/rules.hpp"

namespace route_plan {
namespace {

using options::RoutingMode;

// Fields that `match` does not name keep their defaults: a domain rule still says inbound = probe.
// A reader has to look at `match` before using the others.
Rule make_rule(Match match, Target target) {
  Rule r;
  r.match = match;
  r.target = target;
  return r;
}

Rule inbound_rule(Inbound inbound, Target target) {
  Rule r = make_rule(Match::inbound, target);
  r.inbound = inbound;
  return r;
}

Rule endpoint_rule(Resolver resolver, Target target) {
  Rule r = make_rule(Match::resolver_endpoint, target);
  r.resolver = resolver;
  return r;
}

// An empty list adds nothing, so a domain or IP rule in the plan holds at least one text and
// callers need not test a user's list first.
void add_list(std::vector<Rule>& rules, Match match, std::vector<std::string> texts, Target target) {
  if (texts.empty()) return;
  Rule r = make_rule(match, target);
  r.texts = std::move(texts);
  rules.push_back(std::move(r));
}

std::vector<std::string> texts_of(std::initializer_list<std::string_view> texts) {
  return {texts.begin(), texts.end()};
}

std::vector<std::string> direct_rules() { return {lists::DIRECT_RULES.begin(), lists::DIRECT_RULES.end()}; }

// Skips an empty list: an entry holds either some names or, with no list at all, the fallback.
void add_domains(std::vector<ResolverEntry>& out, Resolver resolver, std::vector<std::string> domains) {
  if (!domains.empty()) out.push_back({resolver, std::move(domains)});
}

std::vector<std::string> blocked_and_services() {
  std::vector<std::string> list{"geosite:ru-blocked"};
  for (std::string& t : lists::rule_texts("geosite:", lists::SERVICE_SITES)) list.push_back(std::move(t));
  return list;
}

}  // namespace

UserRules split_user_rules(const options::RouteOptions& route) {
  return {rules::split_user_rules(route.customProxy), rules::split_user_rules(route.customDirect)};
}

RulePlan routing_rules(const RuleInput& in) {
  RulePlan plan;
  auto& rules = plan.rules;
  // Stands first so that no custom list, ad block or mode rule below can turn probe traffic away
  // from the proxy.
  rules.push_back(inbound_rule(Inbound::probe, Target::proxy));
  if (in.dns_inbound) {
    rules.push_back(inbound_rule(Inbound::dns, Target::dns));
    rules.push_back(inbound_rule(Inbound::dns_tunnel, Target::proxy));
  }
  // These precede the custom lists, so a user rule that covers a resolver's address cannot reroute
  // the queries sent to it.
  if (in.resolver_endpoints) {
    if (in.direct_resolver_udp) rules.push_back(endpoint_rule(Resolver::direct, Target::direct));
    rules.push_back(endpoint_rule(Resolver::remote, Target::proxy));
  }
  std::optional<UserRules> own;
  // Binds to the caller's lists or to a split made here, without a copy. `own` is declared outside
  // the expression so that the reference stays valid to the end of the function.
  const UserRules& user = in.user != nullptr ? *in.user : own.emplace(split_user_rules(in.route));
  // Proxy comes before direct, so a text in both custom lists goes to the proxy. Both come before
  // the ad block and the private ranges, so a user can exempt a name from those.
  add_list(rules, Match::domain, user.proxy.domains, Target::proxy);
  add_list(rules, Match::ip, user.proxy.ips, Target::proxy);
  add_list(rules, Match::domain, user.direct.domains, Target::direct);
  add_list(rules, Match::ip, user.direct.ips, Target::direct);
  if (in.fragment != nullptr) add_list(rules, Match::domain, in.fragment->domains, Target::fragment);
  if (in.route.blockAds) add_list(rules, Match::domain, texts_of({"geosite:category-ads-all"}), Target::block);
  add_list(rules, Match::domain, texts_of({"geosite:private"}), Target::direct);
  add_list(rules, Match::ip, texts_of({"geoip:private"}), Target::direct);

  // Each mode below takes the service list once at most.
  auto services = lists::rule_texts("geosite:", lists::SERVICE_SITES);
  switch (in.route.mode) {
    case RoutingMode::panel:
    case RoutingMode::smart:
      // With the proxy as remainder, these three matter for overlaps: a service that the direct
      // lists also cover, or a blocked address inside geoip:ru, still goes to the proxy.
      add_list(rules, Match::domain, texts_of({"geosite:ru-blocked"}), Target::proxy);
      add_list(rules, Match::ip, texts_of({"geoip:ru-blocked"}), Target::proxy);
      add_list(rules, Match::domain, std::move(services), Target::proxy);
      add_list(rules, Match::domain, direct_rules(), Target::direct);
      add_list(rules, Match::ip, texts_of({"geoip:ru"}), Target::direct);
      plan.remainder = Target::proxy;
      break;
    case RoutingMode::global: plan.remainder = Target::proxy; break;
    case RoutingMode::blocked_only:
      add_list(rules, Match::domain, texts_of({"geosite:ru-blocked"}), Target::proxy);
      add_list(rules, Match::ip, texts_of({"geoip:ru-blocked"}), Target::proxy);
      add_list(rules, Match::domain, std::move(services), Target::proxy);
      if (in.route.callsViaVpn) {
        add_list(rules, Match::domain, lists::rule_texts("geosite:", lists::MESSENGER_SITES), Target::proxy);
        add_list(rules, Match::ip, lists::rule_texts("geoip:", lists::MESSENGER_IPS), Target::proxy);
        // Matches by port alone, whatever the address: UDP to port 50000 goes to the proxy, while
        // 49999 falls to the direct remainder unless a rule above took it.
        Rule calls = make_rule(Match::network, Target::proxy);
        calls.network = "udp";
        calls.port = "50000-65535";
        rules.push_back(std::move(calls));
      }
      plan.remainder = Target::direct;
      break;
    case RoutingMode::games:
    case RoutingMode::games_media: {
      const bool media = in.route.mode == RoutingMode::games_media;
      add_list(rules, Match::domain, std::move(services), Target::proxy);
      add_list(rules, Match::domain, direct_rules(), Target::direct);
      add_list(rules, Match::ip, texts_of({"geoip:ru"}), Target::direct);
      // Placed after the direct lists, so a connection from the games inbound to a geoip:ru
      // address is already direct and only the rest is forced to the proxy.
      if (in.games_inbound) rules.push_back(inbound_rule(Inbound::games, Target::proxy));
      add_list(rules, Match::domain,
               media ? lists::rule_texts("geosite:", lists::GAME_MEDIA_SITES)
                     : lists::rule_texts("geosite:", lists::GAME_SITES),
               Target::proxy);
      if (media) add_list(rules, Match::ip, lists::rule_texts("geoip:", lists::GAME_MEDIA_IPS), Target::proxy);
      plan.remainder = Target::direct;
      break;
    }
  }
  return plan;
}

std::vector<std::string> server_name_rules(const Node& node, const dns::DnsServer& remote) {
  std::vector<std::string> names;
  for (const std::string& host : server_hosts::list_server_hosts(node))
    if (!ip::is_literal(host)) names.push_back("full:" + host);
  // A resolver reached by name cannot be asked for its own name, so that name joins those of the
  // servers.
  if (remote.kind == dns::DnsKind::doh && !ip::is_literal(remote.host)) names.push_back("full:" + remote.host);
  return names;
}

std::vector<ResolverEntry> resolver_plan(const std::vector<std::string>& server_names,
                                         const options::RouteOptions& route, const options::FragmentRule* fragment) {
  return resolver_plan(server_names, route, fragment, split_user_rules(route));
}

// Server names lead because they must resolve before a tunnel exists, even when a custom proxy
// list covers them. The custom lists, the fragment domains and the mode follow in the same order
// as in routing_rules.
std::vector<ResolverEntry> resolver_plan(std::vector<std::string> server_names, const options::RouteOptions& route,
                                         const options::FragmentRule* fragment, UserRules user) {
  std::vector<ResolverEntry> out;
  add_domains(out, Resolver::direct, std::move(server_names));
  add_domains(out, Resolver::remote, std::move(user.proxy.domains));
  add_domains(out, Resolver::direct, std::move(user.direct.domains));
  if (fragment != nullptr) add_domains(out, Resolver::direct, fragment->domains);
  switch (route.mode) {
    // Adds just the fallback; the direct entries pushed above still keep server names, custom
    // direct names and fragment domains out of it.
    case RoutingMode::global: out.push_back({Resolver::remote, std::nullopt}); break;
    case RoutingMode::blocked_only:
      if (route.callsViaVpn) out.push_back({Resolver::remote, lists::rule_texts("geosite:", lists::MESSENGER_SITES)});
      out.push_back({Resolver::remote, blocked_and_services()});
      out.push_back({Resolver::direct, std::nullopt});
      break;
    case RoutingMode::games:
    case RoutingMode::games_media:
      // The direct list sits between two remote ones, as in routing_rules: a service wins over it,
      // a game site does not.
      out.push_back({Resolver::remote, lists::rule_texts("geosite:", lists::SERVICE_SITES)});
      out.push_back({Resolver::direct, direct_rules()});
      out.push_back({Resolver::remote, route.mode == RoutingMode::games
                                           ? lists::rule_texts("geosite:", lists::GAME_SITES)
                                           : lists::rule_texts("geosite:", lists::GAME_MEDIA_SITES)});
      out.push_back({Resolver::direct, std::nullopt});
      break;
    case RoutingMode::panel:
    case RoutingMode::smart:
      out.push_back({Resolver::remote, blocked_and_services()});
      out.push_back({Resolver::direct, direct_rules()});
      out.push_back({Resolver::remote, std::nullopt});
      break;
  }
  return out;
}

}  // namespace route_plan
