#include "core/engines/xray/xray_parts.hpp"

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
#include "core/engines/xray/xray_normalize.hpp"
#include "core/model/outbound.hpp"
namespace xray {
namespace {

json::Value default_sniffing() {
  return {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}, {"routeOnly", true}};
}

}  // namespace

void set_rule_target(json::Value& rule, const RuleTarget& target) {
  rule[target.kind == RuleTarget::Kind::balancer ? "balancerTag" : "outboundTag"] = target.tag;
}

json::Value dns_endpoint_rule(const dns::DnsServer& server, const RuleTarget& target) {
  json::Value rule = ip::is_literal(server.host) ? json::Value{{"ip", {server.host}}}
                                                 : json::Value{{"domain", {"full:" + server.host}}};
  rule["port"] = std::to_string(server.port);
  set_rule_target(rule, target);
  return rule;
}

json::Value dns_tunnel_rule(const RuleTarget& target) {
  json::Value rule = {{"inboundTag", {"g-dns-tunnel-in"}}};
  set_rule_target(rule, target);
  return rule;
}

json::Value proxy_rule(std::string_view key, std::vector<std::string> list, const RuleTarget& target) {
  // Filled element by element so the texts move instead of being copied.
  json::Value texts = json::Value::array();
  auto& elements = texts.get_ref<json::Value::array_t&>();
  elements.reserve(list.size());
  for (std::string& text : list) elements.emplace_back(std::move(text));
  json::Value rule = json::Value::object();
  rule[std::string(key)] = std::move(texts);
  set_rule_target(rule, target);
  return rule;
}

json::Value outbound_rule(std::string_view tag, std::string_view key, std::vector<std::string> list) {
  return proxy_rule(key, std::move(list), {RuleTarget::Kind::outbound, std::string(tag)});
}

json::Value fragment_rule(const std::vector<std::string>& domains) {
  return outbound_rule("g-fragment", "domain", domains);
}

std::vector<std::string> service_sites() { return lists::rule_texts("geosite:", lists::SERVICE_SITES); }

json::Value socks_settings(const std::optional<options::LocalAuth>& auth) {
  if (!auth) return {{"auth", "noauth"}, {"udp", true}};
  return {{"auth", "password"}, {"accounts", {{{"user", auth->user}, {"pass", auth->pass}}}}, {"udp", true}};
}

json::Value fragment_outbound(const options::FragmentRule& fragment) {
  json::Value settings = {{"packets", fragment.packets}, {"length", fragment.length}, {"delay", fragment.interval}};
  json::Value mask = {{"tcp", {{{"type", "fragment"}, {"settings", std::move(settings)}}}}};
  return {{"tag", "g-fragment"}, {"protocol", "freedom"}, {"streamSettings", {{"finalmask", std::move(mask)}}}};
}

std::vector<json::Value> dns_outbounds(std::string_view tag) {
  json::Value rules = json::Value::array({{{"qType", "1,28"}, {"action", "hijack"}}, {{"action", "direct"}}});
  return {
      {{"tag", tag},
       {"protocol", "dns"},
       {"settings", {{"rules", std::move(rules)}}},
       {"streamSettings", {{"sockopt", {{"dialerProxy", "g-dns-tunnel"}}}}}},
      {{"tag", "g-dns-tunnel"}, {"protocol", "loopback"}, {"settings", {{"inboundTag", "g-dns-tunnel-in"}}}},
  };
}

json::Value dns_server_entry(const dns::DnsServer& server, bool local, const std::vector<std::string>* domains) {
  json::Value entry = dns::xray_dns_server(server, local);
  if (domains != nullptr) {
    entry["domains"] = *domains;
    entry["skipFallback"] = true;
  }
  return entry;
}

json::Value build_inbounds(const options::XrayOptions& o, const json::Value* sniffing) {
  const json::Value sniff = sniffing != nullptr ? *sniffing : default_sniffing();
  json::Value inbounds = json::Value::array();
  inbounds.push_back({{"tag", "socks-in"},
                      {"listen", o.listen},
                      {"port", o.socksPort},
                      {"protocol", "socks"},
                      {"settings", socks_settings(o.inboundAuth)},
                      {"sniffing", sniff}});
  json::Value http_settings = json::Value::object();
  if (o.inboundAuth) http_settings["accounts"] = {{{"user", o.inboundAuth->user}, {"pass", o.inboundAuth->pass}}};
  inbounds.push_back({{"tag", "http-in"},
                      {"listen", o.listen},
                      {"port", o.httpPort},
                      {"protocol", "http"},
                      {"settings", std::move(http_settings)},
                      {"sniffing", sniff}});
  inbounds.push_back({{"tag", "probe-in"},
                      {"listen", kLoopback},
                      {"port", o.probePort},
                      {"protocol", "socks"},
                      {"settings", socks_settings(o.probeAuth)}});
  if (o.gamesPort)
    inbounds.push_back({{"tag", "games-in"},
                        {"listen", kLoopback},
                        {"port", *o.gamesPort},
                        {"protocol", "socks"},
                        {"settings", socks_settings(o.inboundAuth)},
                        {"sniffing", sniff}});
  if (o.dnsPort)
    inbounds.push_back({{"tag", "dns-in"},
                        {"listen", kLoopback},
                        {"port", *o.dnsPort},
                        {"protocol", "dokodemo-door"},
                        {"settings", {{"address", "1.1.1.1"}, {"port", 53}, {"network", "tcp,udp"}}}});
  return inbounds;
}

json::Value build_dns(const Node& node, const options::XrayOptions& o, const route_plan::UserRules& user) {
  const auto names = route_plan::server_name_rules(node, o.remoteDns);
  const options::FragmentRule* fragment = o.fragment ? &*o.fragment : nullptr;
  json::Value servers = json::Value::array();
  for (const route_plan::ResolverEntry& entry : route_plan::resolver_plan(names, o.route, fragment, user)) {
    const bool direct = entry.resolver == route_plan::Resolver::direct;
    servers.push_back(
        dns_server_entry(direct ? o.directDns : o.remoteDns, direct, entry.domains ? &*entry.domains : nullptr));
  }
  return {{"servers", std::move(servers)}, {"queryStrategy", options::xray_query_strategy(o.ipMode)}};
}

void drop_plaintext_members(std::vector<json::Value>& outbounds, std::optional<std::string_view> keep_tag) {
  const auto kept = [&](const json::Value& o) {
    if (!keep_tag) return false;
    const auto tag = outbound::outbound_tag(o);
    return tag && *tag == *keep_tag;
  };
  bool any_plain = false;
  bool any_secured_proxy = false;
  for (const json::Value& o : outbounds) {
    if (outbound::outbound_plaintext_to_public(o)) {
      any_plain = true;
    } else if (const auto it = o.find("protocol");
               o.is_object() && it != o.end() && it->is_string() &&
               lists::contains(lists::PROXY_PROTOCOLS, it->get_ref<const std::string&>())) {
      any_secured_proxy = true;
    }
  }
  if (!any_plain || !any_secured_proxy) return;
  std::erase_if(outbounds, [&](const json::Value& o) { return outbound::outbound_plaintext_to_public(o) && !kept(o); });
}
}  // namespace xray
