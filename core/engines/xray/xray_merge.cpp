/*
 * Builds a new xray document around a provider's configuration, taking over chosen parts of it:
 * outbounds, rules, DNS, balancers and observatories. The program's own rules go ahead of the
 * imported ones because the first match wins, while its helper outbounds go behind the provider's,
 * so the default for unmatched traffic stays the provider's first outbound. Imported rules and DNS
 * servers pass through remove_external_rules, which reports when a removal made a value broader;
 * the callers then drop that rule or server. The user rules are split once and shared by routing
 * and DNS.
 */
#include "core/engines/xray/xray_merge.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json/tree.hpp"
#include "core/engines/xray/xray_normalize.hpp"
#include "core/engines/xray/xray_parts.hpp"
#include "core/model/outbound.hpp"
#include "core/routing/rules.hpp"

namespace xray {
namespace {

bool is_external(const json::Value& v) {
  return v.is_string() && rules::is_external_file_rule(v.get_ref<const std::string&>());
}

// An empty "domains" array counts as no restriction, which is how keep_imported_dns_server notices
// that cleaning emptied it.
bool has_domain_restriction(const json::Value& server) {
  const auto it = server.find("domains");
  return it != server.end() && ((it->is_array() && !it->empty()) || it->is_string());
}

// Imported inbound tags become the program's own entrances.
json::Value translate_inbound_tags(const json::Value& tags, const PanelConfig& panel, bool dns_inbound) {
  // A vector with a lookup keeps the first-seen order without repeats: two imported proxy inbounds
  // in one rule yield "socks-in" and "http-in" once.
  std::vector<std::string> out;
  const auto add = [&](const std::string& tag) {
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  };
  for (const json::Value& element : tags) {
    if (!element.is_string()) continue;
    const std::string& tag = element.get_ref<const std::string&>();
    // With no inbound details, just a list of tags, a listed tag is taken for a proxy entrance.
    if (panel.inbounds.empty()) {
      if (std::find(panel.inboundTags.begin(), panel.inboundTags.end(), tag) != panel.inboundTags.end()) {
        add("socks-in");
        add("http-in");
      } else {
        add(tag);
      }
      continue;
    }
    const auto found = std::find_if(panel.inbounds.begin(), panel.inbounds.end(),
                                    [&](const PanelInbound& in) { return in.tag == tag; });
    if (found == panel.inbounds.end()) {
      // A tag that belongs to no imported inbound is kept, as it can name another source, such as
      // the tag xray puts on its own DNS queries.
      add(tag);
    } else if (found->kind == InboundKind::proxy) {
      add("socks-in");
      add("http-in");
    } else if (found->kind == InboundKind::dns && dns_inbound) {
      // Inbounds of other kinds, and a DNS inbound while the local DNS port is off, add nothing.
      // If that leaves the list empty, imported_rule drops the rule.
      add("dns-in");
    }
  }
  return out;
}

// std::nullopt when the rule must go.
std::optional<json::Value> imported_rule(const json::Value& source, const PanelConfig& panel, bool dns_inbound) {
  json::Value rule = source;
  if (rule.is_object())
    if (const auto it = rule.find("inboundTag"); it != rule.end() && it->is_array()) {
      // Without its inbound condition the rule would apply to traffic from any entrance. A list
      // that was empty from the start is no reason to drop it.
      const bool had = !it->empty();
      *it = translate_inbound_tags(*it, panel, dns_inbound);
      if (had && it->empty()) return std::nullopt;
    }
  // Removed separately and first, so losing it does not count as a lost condition in the check
  // below and the rule can survive.
  json::remove_keys_ignoring_case(rule, "webhook");
  // A rule whose only conditions were external files would otherwise match everything.
  if (remove_external_rules(rule)) return std::nullopt;
  return rule;
}

std::vector<json::Value> merged_outbounds(const PanelConfig& panel, const RuleTarget& target,
                                          const options::XrayOptions& o) {
  std::vector<json::Value> outbounds = panel.outbounds;
  // A view into target.tag, which must stay alive during the call. A balancer target names no
  // single outbound, so nothing is passed as the one to keep.
  std::optional<std::string_view> keep;
  if (target.kind == RuleTarget::Kind::outbound) keep = target.tag;
  drop_plaintext_members(outbounds, keep);
  for (json::Value& outbound : outbounds) {
    normalize_xray_outbound(outbound, o.pins);
    apply_ip_strategy(outbound, o.ipMode);
  }
  outbounds.push_back({{"tag", "g-direct"}, {"protocol", "freedom"}});
  outbounds.push_back({{"tag", "g-block"}, {"protocol", "blackhole"}});
  // The fragment and DNS outbounds are added under the same conditions as the rules in
  // merged_rules that point to them; change both together or a rule may name a missing outbound.
  if (o.fragment) outbounds.push_back(fragment_outbound(*o.fragment));
  if (o.dnsPort)
    for (json::Value& d : dns_outbounds("g-dns-out")) outbounds.push_back(std::move(d));
  return outbounds;
}

json::Value merged_rules(const PanelConfig& panel, const RuleTarget& target, const options::XrayOptions& o,
                         const route_plan::UserRules& user) {
  json::Value rules = json::Value::array();
  // First in the list, so no later user or provider rule can divert a probe away from the target
  // being measured.
  json::Value probe = {{"inboundTag", {"probe-in"}}};
  set_rule_target(probe, target);
  rules.push_back(std::move(probe));
  if (o.dnsPort) {
    rules.push_back({{"inboundTag", {"dns-in"}}, {"outboundTag", "g-dns-out"}});
    rules.push_back(dns_tunnel_rule(target));
  }
  // merged_dns makes the same test. These endpoint rules belong to the resolvers of build_dns,
  // while an imported DNS section brings its own servers.
  const bool imported_dns = panel.dns && panel.dns->is_object();
  if (!imported_dns) {
    if (o.directDns.kind == dns::DnsKind::udp)
      rules.push_back(dns_endpoint_rule(o.directDns, {RuleTarget::Kind::outbound, "g-direct"}));
    rules.push_back(dns_endpoint_rule(o.remoteDns, target));
  }
  // The order sets the precedence: a name listed for both proxy and direct goes to the target, and
  // both user lists win over ad blocking and the provider's rules.
  const rules::UserRules& proxy = user.proxy;
  if (!proxy.domains.empty()) rules.push_back(proxy_rule("domain", proxy.domains, target));
  if (!proxy.ips.empty()) rules.push_back(proxy_rule("ip", proxy.ips, target));
  const rules::UserRules& direct = user.direct;
  if (!direct.domains.empty()) rules.push_back(outbound_rule("g-direct", "domain", direct.domains));
  if (!direct.ips.empty()) rules.push_back(outbound_rule("g-direct", "ip", direct.ips));
  if (o.fragment) rules.push_back(fragment_rule(o.fragment->domains));
  if (o.route.blockAds) rules.push_back(outbound_rule("g-block", "domain", {"geosite:category-ads-all"}));
  if (panel.routing.is_object())
    if (const auto it = panel.routing.find("rules"); it != panel.routing.end() && it->is_array())
      for (const json::Value& source : *it)
        if (auto rule = imported_rule(source, panel, o.dnsPort.has_value())) rules.push_back(std::move(*rule));
  return rules;
}

json::Value merged_dns(const Node& node, const PanelConfig& panel, const options::XrayOptions& o,
                       const route_plan::UserRules& user) {
  const bool imported = panel.dns && panel.dns->is_object();
  json::Value result;
  if (imported) {
    result = *panel.dns;
    json::remove_keys_ignoring_case(result, "script");
    if (const auto servers = result.find("servers"); servers != result.end() && servers->is_array()) {
      json::Value kept = json::Value::array();
      for (json::Value server : *servers)
        if (keep_imported_dns_server(server)) kept.push_back(std::move(server));
      *servers = std::move(kept);
    }
    // The result is ignored on purpose: a lost host entry removes a mapping and does not widen a
    // match.
    if (const auto hosts = result.find("hosts"); hosts != result.end()) remove_external_rules(*hosts);
  } else {
    result = build_dns(node, o, user);
  }

  // The call moves pos forward until no name is left. Sorting brings repeats together for unique
  // and makes the output independent of the outbound order.
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (auto name = outbound::next_server_domain_rule(panel.outbounds, pos)) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  // The provider's server names and the fragmented names go to the direct resolver, over TCP.
  dns::DnsServer direct = o.directDns;
  // Changes the local copy, not the options; other kinds of resolver are used as they are.
  if (direct.kind == dns::DnsKind::udp) direct.kind = dns::DnsKind::tcp;
  json::Value entries = json::Value::array();
  if (!names.empty()) entries.push_back(dns_server_entry(direct, true, std::move(names)));
  if (imported && o.fragment) entries.push_back(dns_server_entry(direct, true, o.fragment->domains));

  // The new entries come first and the existing servers follow in their order. With no new entries
  // the server list is left alone, and a "servers" value that is not an array is replaced.
  if (!entries.empty() && result.is_object()) {
    if (const auto servers = result.find("servers"); servers != result.end() && servers->is_array())
      for (const json::Value& s : *servers) entries.push_back(s);
    result["servers"] = std::move(entries);
  }
  // The provider's own queryStrategy wins over the one derived from the IP mode.
  if (result.is_object() && !result.contains("queryStrategy"))
    result["queryStrategy"] = options::xray_query_strategy(o.ipMode);
  return result;
}

}  // namespace

// For an array, losing some elements only narrows it, so one external text beside an ordinary one
// gives false, while an array of external texts alone gives true. For an object, any lost member
// counts.
bool remove_external_rules(json::Value& value) {
  bool changed = false;
  if (value.is_array()) {
    const bool had = !value.empty();
    json::Value kept = json::Value::array();
    for (json::Value& element : value)
      if (!is_external(element)) kept.push_back(std::move(element));
    value = std::move(kept);
    changed = had && value.empty();
    // The call stands left of ||, so an earlier true cannot short-circuit it and leave the
    // remaining elements uncleaned. The same holds for the object members below.
    for (json::Value& element : value) changed = remove_external_rules(element) || changed;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      // Keys are tested too, since a DNS hosts table carries its rule texts as keys.
      if (rules::is_external_file_rule(it.key()) || is_external(*it)) {
        it = value.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    for (json::Value& member : value) changed = remove_external_rules(member) || changed;
  }
  return changed;
}

bool keep_imported_dns_server(json::Value& server) {
  if (!server.is_object()) return true;
  // Has to be read before cleaning, which may empty the very list it looks at.
  const bool restricted = has_domain_restriction(server);
  if (!remove_external_rules(server)) return true;
  // Drops arrays that cleaning left empty. A server with one ordinary domain and an external-only
  // IP list loses the IP list and stays; one whose "domains" held external texts alone ends with
  // an empty list and is rejected below.
  for (auto it = server.begin(); it != server.end();) {
    if (it.key() != "domains" && it->is_array() && it->empty()) {
      it = server.erase(it);
    } else {
      ++it;
    }
  }
  // A server limited to some domains must not turn into a server for all names.
  return !restricted || has_domain_restriction(server);
}

json::Value merge_imported_xray_config(const Node& node, const PanelConfig& panel, const options::XrayOptions& o) {
  const RuleTarget target{
      panel.target.kind == PanelTargetKind::balancer ? RuleTarget::Kind::balancer : RuleTarget::Kind::outbound,
      panel.target.tag};
  const route_plan::UserRules user = route_plan::split_user_rules(o.route);
  json::Value routing = {{"domainStrategy", "AsIs"}, {"rules", merged_rules(panel, target, o, user)}};
  if (panel.routing.is_object()) {
    if (const auto it = panel.routing.find("domainStrategy"); it != panel.routing.end())
      routing["domainStrategy"] = *it;
    // Copied as it stands, because the target may be one of these balancers and imported rules may
    // name them.
    if (const auto it = panel.routing.find("balancers"); it != panel.routing.end()) routing["balancers"] = *it;
  }
  json::Value config = {
      {"log", {{"loglevel", o.logLevel}, {"access", ""}, {"dnsLog", false}}},
      {"dns", merged_dns(node, panel, o, user)},
      {"inbounds", build_inbounds(o, panel.sniffing ? &*panel.sniffing : nullptr)},
      {"outbounds", merged_outbounds(panel, target, o)},
      {"routing", std::move(routing)},
      {"metrics", {{"tag", "metrics"}, {"listen", "127.0.0.1:" + std::to_string(o.metricsPort)}}},
      {"stats", json::Value::object()},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
  };
  if (panel.observatory) config["observatory"] = *panel.observatory;
  if (panel.burstObservatory) config["burstObservatory"] = *panel.burstObservatory;
  return config;
}

}  // namespace xray
