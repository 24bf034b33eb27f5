/*
 * Turns one node and its options into a complete xray document, or into a refusal when an outbound
 * in the node is not an object. After that check, panel mode goes to merge_imported_xray_config;
 * otherwise the outbounds are collected, a routing plan is made and render_rule turns it into
 * JSON. A RuleTarget naming either the single proxy or the balancer is chosen along with the
 * outbounds and carried into the rules. Order matters twice: the main proxy must be the first
 * outbound, and the plan must be made before the user rules are moved into the DNS section.
 */
#include "core/engines/xray/xray.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/ip.hpp"
#include "core/base/lists.hpp"
#include "core/base/text.hpp"
#include "core/engines/common/route_plan.hpp"
#include "core/engines/xray/xray_merge.hpp"
#include "core/engines/xray/xray_normalize.hpp"
#include "core/engines/xray/xray_parts.hpp"
#include "core/model/outbound.hpp"
namespace xray {
namespace {

using options::RoutingMode;
using route_plan::Match;
using route_plan::Target;

constexpr std::string_view kProxyTag = "proxy";
constexpr std::string_view kBalancerTag = "proxy-balancer";

// These tags have to equal the ones on the inbounds that build_inbounds creates, or the rules
// naming them never match.
std::string_view inbound_tag(route_plan::Inbound inbound) {
  switch (inbound) {
    case route_plan::Inbound::probe: return "probe-in";
    case route_plan::Inbound::dns: return "dns-in";
    case route_plan::Inbound::dns_tunnel: return "g-dns-tunnel-in";
    case route_plan::Inbound::games: return "games-in";
  }
  return "probe-in";
}

// Just the proxy target varies between configurations. "g-fragment" and "dns-out" exist as
// outbounds when o.fragment and o.dnsPort are set, which is why the plan is given the same two
// conditions.
RuleTarget target_of(Target target, const RuleTarget& proxy) {
  switch (target) {
    case Target::proxy: return proxy;
    case Target::direct: return {RuleTarget::Kind::outbound, "direct"};
    case Target::block: return {RuleTarget::Kind::outbound, "block"};
    case Target::fragment: return {RuleTarget::Kind::outbound, "g-fragment"};
    case Target::dns: return {RuleTarget::Kind::outbound, "dns-out"};
  }
  return proxy;
}

// Consumes the rule: its texts, network and port are moved into the JSON, so the plan's rules must
// not be read afterwards.
json::Value render_rule(route_plan::Rule&& rule, const options::XrayOptions& o, const RuleTarget& proxy) {
  const RuleTarget target = target_of(rule.target, proxy);
  switch (rule.match) {
    case Match::resolver_endpoint:
      return dns_endpoint_rule(rule.resolver == route_plan::Resolver::direct ? o.directDns : o.remoteDns, target);
    case Match::inbound: {
      json::Value r = object_of("inboundTag", json::Value::array({inbound_tag(rule.inbound)}));
      set_rule_target(r, target);
      return r;
    }
    case Match::domain: return proxy_rule("domain", std::move(rule.texts), target);
    case Match::ip: return proxy_rule("ip", std::move(rule.texts), target);
    case Match::network: {
      json::Value r = object_of("network", std::move(rule.network));
      // An empty port is left out, which lets the rule match any port.
      if (!rule.port.empty()) r["port"] = std::move(rule.port);
      set_rule_target(r, target);
      return r;
    }
  }
  return json::Value::object();
}

// Later steps write members into these values, so one damaged element refuses the whole node
// before anything is built. It also runs ahead of panel mode.
std::optional<BuildRefusal> check_node(const Node& node) {
  bool damaged = !node.outbound.is_object();
  if (node.balancer)
    for (const json::Value& m : node.balancer->outbounds) damaged = damaged || !m.is_object();
  for (const json::Value& extra : node.extraOutbounds) damaged = damaged || !extra.is_object();
  if (!damaged) return std::nullopt;
  return BuildRefusal{"Запись сервера повреждена: исходящее соединение не является JSON-объектом"};
}

// Normalization goes first: it removes a sockopt of the wrong type, and apply_ip_strategy could
// not store its strategy in such a value.
void place(json::Value& outbounds, json::Value outbound, const options::XrayOptions& o) {
  normalize_xray_outbound(outbound, o.pins);
  apply_ip_strategy(outbound, o.ipMode);
  outbounds.push_back(std::move(outbound));
}

// The direct resolver stands in for the remote one when both are the same address over UDP,
// so it must not be a second UDP entry for that address. Absent when nothing changes: the options
// hold the user's rule lists, not worth a copy.
std::optional<options::XrayOptions> adjusted(const options::XrayOptions& given) {
  // The hosts are compared as parsed addresses, not as text. If either one is a host name, parsing
  // fails and the given options stay in use.
  if (given.directDns.kind != dns::DnsKind::udp) return std::nullopt;
  const auto direct = ip::parse_address(given.directDns.host);
  const auto remote = ip::parse_address(given.remoteDns.host);
  if (!direct || !remote || *direct != *remote) return std::nullopt;
  options::XrayOptions o = given;
  o.directDns.kind = dns::DnsKind::tcp;
  return o;
}

}  // namespace

std::expected<json::Value, BuildRefusal> build_xray_config(const Node& node, const options::XrayOptions& given) {
  if (auto refusal = check_node(node)) return std::unexpected(std::move(*refusal));
  const std::optional<options::XrayOptions> adjusted_options = adjusted(given);
  // A reference to either the adjusted copy or the caller's options, so adjusted_options has to
  // live until the function returns.
  const options::XrayOptions& o = adjusted_options ? *adjusted_options : given;
  // Panel mode on a node without a panel configuration falls through to the ordinary build.
  if (o.route.mode == RoutingMode::panel && node.panel) return merge_imported_xray_config(node, *node.panel, o);

  json::Value outbounds = json::Value::array();
  RuleTarget proxy{RuleTarget::Kind::outbound, std::string(kProxyTag)};
  if (node.balancer) {
    // A copy, since members are dropped and moved out below while the node stays const. Members
    // keep their own tags because the balancer's selector picks outbounds by tag.
    std::vector<json::Value> members = node.balancer->outbounds;
    drop_plaintext_members(members);
    for (json::Value& m : members) place(outbounds, std::move(m), o);
    proxy = {RuleTarget::Kind::balancer, std::string(kBalancerTag)};
  } else {
    json::Value main = node.outbound.tree();
    // Replaces whatever tag the node had, because the rules address this outbound as "proxy".
    main["tag"] = kProxyTag;
    place(outbounds, std::move(main), o);
  }
  // Extra outbounds keep their tags, so a dialerProxy in the main outbound still finds them.
  for (const json::Value& extra : node.extraOutbounds) place(outbounds, extra, o);
  outbounds.push_back(object_of("tag", "direct", "protocol", "freedom"));
  outbounds.push_back(object_of("tag", "block", "protocol", "blackhole"));
  if (o.fragment) outbounds.push_back(fragment_outbound(*o.fragment));
  if (o.dnsPort)
    for (json::Value& d : dns_outbounds("dns-out")) outbounds.push_back(std::move(d));

  // The plan receives a pointer to this value, and build_dns takes it over by move further down.
  route_plan::UserRules user = route_plan::split_user_rules(o.route);
  route_plan::RulePlan plan = route_plan::routing_rules({
      .route = o.route,
      .fragment = o.fragment ? &*o.fragment : nullptr,
      .dns_inbound = o.dnsPort.has_value(),
      .resolver_endpoints = true,
      .direct_resolver_udp = o.directDns.kind == dns::DnsKind::udp,
      .games_inbound = o.gamesPort.has_value(),
      .user = &user,
  });
  json::Value rules = json::Value::array();
  for (route_plan::Rule& rule : plan.rules) rules.push_back(render_rule(std::move(rule), o, proxy));
  // The catch-all goes last because the first matching rule wins; placed earlier it would hide the
  // rules after it.
  if (plan.remainder == Target::direct) {
    rules.push_back(object_of("network", "tcp,udp", "outboundTag", "direct"));
  } else if (node.balancer) {
    // Without a balancer xray sends unmatched traffic to the first outbound, which is the proxy.
    rules.push_back(object_of("network", "tcp,udp", "balancerTag", kBalancerTag));
  }

  json::Value routing = object_of("domainStrategy", "AsIs", "rules", std::move(rules));
  json::Value config =
      object_of("log", object_of("loglevel", o.logLevel, "access", "", "dnsLog", false),  //
                "dns", build_dns(node, o, std::move(user)),                               //
                "inbounds", build_inbounds(o),                                            //
                "metrics",
                object_of("tag", "metrics", "listen", std::string(kLoopback) + ":" + std::to_string(o.metricsPort)),  //
                "stats", json::Value::object(),  //
                "policy", object_of("system", object_of("statsOutboundUplink", true, "statsOutboundDownlink", true)));
  // The tag here must be the one the rules carry in balancerTag. The observatories that feed a
  // balancer's strategy are top-level sections, so they go into config and not into routing.
  if (node.balancer) {
    const Balancer& b = *node.balancer;
    json::Value balancer = object_of("tag", kBalancerTag, "selector", b.selector);
    if (b.strategy) balancer["strategy"] = *b.strategy;
    if (b.fallbackTag) balancer["fallbackTag"] = *b.fallbackTag;
    routing["balancers"] = json::Value::array({std::move(balancer)});
    if (b.observatory) config["observatory"] = *b.observatory;
    if (b.burstObservatory) config["burstObservatory"] = *b.burstObservatory;
  }
  config["outbounds"] = std::move(outbounds);
  config["routing"] = std::move(routing);
  return config;
}
}  // namespace xray
