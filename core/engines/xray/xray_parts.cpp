/*
 * Builds the JSON pieces of an xray document and thins out a list of outbounds. The pieces meet
 * through fixed tags: the outbound from dns_outbounds dials through g-dns-tunnel, whose loopback
 * feeds the traffic back into routing as g-dns-tunnel-in, and dns_tunnel_rule matches that tag to
 * choose the way out. In the same way fragment_rule names the outbound made by fragment_outbound,
 * so both belong in the document together. The rule makers all end in set_rule_target, and no
 * state is kept between calls.
 */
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
  // routeOnly lets the sniffed name steer routing while the connection still goes to the address
  // the client asked for.
  return object_of("enabled", true, "destOverride", json::Value::array({"http", "tls", "quic"}), "routeOnly", true);
}

json::Value auth_accounts(const options::LocalAuth& auth) {
  json::Value accounts = json::Value::array();
  accounts.push_back(object_of("user", auth.user, "pass", auth.pass));
  return accounts;
}

}  // namespace

// Only one of the two keys is written and the other is not cleared, so the rule should have no
// target yet.
void set_rule_target(json::Value& rule, const RuleTarget& target) {
  rule[target.kind == RuleTarget::Kind::balancer ? "balancerTag" : "outboundTag"] = target.tag;
}

json::Value dns_endpoint_rule(const dns::DnsServer& server, const RuleTarget& target) {
  // The "full:" prefix matches the exact name, so subdomains of the resolver's host do not fall
  // under this rule.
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

json::Value string_array(std::vector<std::string> texts) {
  // Filled element by element so the texts move: a JSON value made from the whole vector copies them.
  json::Value array = json::Value::array();
  auto& elements = array.get_ref<json::Value::array_t&>();
  elements.reserve(texts.size());
  for (std::string& text : texts) elements.emplace_back(std::move(text));
  return array;
}

json::Value proxy_rule(std::string_view key, std::vector<std::string> list, const RuleTarget& target) {
  json::Value rule = json::Value::object();
  rule[std::string(key)] = string_array(std::move(list));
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
  if (!auth) return object_of("auth", "noauth", "udp", true);
  return object_of("auth", "password", "accounts", auth_accounts(*auth), "udp", true);
}

// A freedom outbound connects to the destination itself, so domains sent here skip the proxy and
// go out directly, in fragments.
json::Value fragment_outbound(const options::FragmentRule& fragment) {
  json::Value settings = object_of("packets", fragment.packets, "length", fragment.length, "delay", fragment.interval);
  json::Value tcp = json::Value::array();
  tcp.push_back(object_of("type", "fragment", "settings", std::move(settings)));
  return object_of("tag", "g-fragment", "protocol", "freedom", "streamSettings",
                   object_of("finalmask", object_of("tcp", std::move(tcp))));
}

std::vector<json::Value> dns_outbounds(std::string_view tag) {
  json::Value rules = json::Value::array();
  // Types 1 and 28 are A and AAAA, so address lookups are taken over by xray's own DNS. The next
  // rule has no qType and takes what is left, which is why it must come second.
  rules.push_back(object_of("qType", "1,28", "action", "hijack"));
  rules.push_back(object_of("action", "direct"));
  std::vector<json::Value> out;
  out.reserve(2);
  out.push_back(object_of("tag", tag, "protocol", "dns", "settings", object_of("rules", std::move(rules)),
                          "streamSettings", object_of("sockopt", object_of("dialerProxy", "g-dns-tunnel"))));
  out.push_back(
      object_of("tag", "g-dns-tunnel", "protocol", "loopback", "settings", object_of("inboundTag", "g-dns-tunnel-in")));
  return out;
}

json::Value dns_server_entry(const dns::DnsServer& server, bool local,
                             std::optional<std::vector<std::string>> domains) {
  json::Value entry = dns::xray_dns_server(server, local);
  // An empty list still counts as a list: it writes an empty "domains" and sets skipFallback. Only
  // nullopt leaves the entry as xray_dns_server made it.
  if (domains) {
    entry["domains"] = string_array(std::move(*domains));
    entry["skipFallback"] = true;
  }
  return entry;
}

json::Value build_inbounds(const options::XrayOptions& o, const json::Value* sniffing) {
  const json::Value sniff = sniffing != nullptr ? *sniffing : default_sniffing();
  json::Value inbounds = json::Value::array();
  inbounds.push_back(object_of("tag", "socks-in", "listen", o.listen, "port", o.socksPort, "protocol", "socks",
                               "settings", socks_settings(o.inboundAuth), "sniffing", sniff));
  json::Value http_settings = json::Value::object();
  // Without credentials the http settings stay an empty object; the "noauth" member belongs to
  // socks alone.
  if (o.inboundAuth) http_settings["accounts"] = auth_accounts(*o.inboundAuth);
  inbounds.push_back(object_of("tag", "http-in", "listen", o.listen, "port", o.httpPort, "protocol", "http", "settings",
                               std::move(http_settings), "sniffing", sniff));
  // The probe port stays on loopback whatever o.listen says, has its own credentials and does no
  // sniffing.
  inbounds.push_back(object_of("tag", "probe-in", "listen", kLoopback, "port", o.probePort, "protocol", "socks",
                               "settings", socks_settings(o.probeAuth)));
  if (o.gamesPort)
    inbounds.push_back(object_of("tag", "games-in", "listen", kLoopback, "port", *o.gamesPort, "protocol", "socks",
                                 "settings", socks_settings(o.inboundAuth), "sniffing", sniff));
  // A dokodemo-door inbound gives whatever arrives the fixed destination below, and routing then
  // decides which way it leaves.
  if (o.dnsPort)
    inbounds.push_back(object_of("tag", "dns-in", "listen", kLoopback, "port", *o.dnsPort, "protocol", "dokodemo-door",
                                 "settings", object_of("address", "1.1.1.1", "port", 53, "network", "tcp,udp")));
  return inbounds;
}

json::Value build_dns(const Node& node, const options::XrayOptions& o, route_plan::UserRules user) {
  const options::FragmentRule* fragment = o.fragment ? &*o.fragment : nullptr;
  json::Value servers = json::Value::array();
  // The order of the plan becomes the order of the servers. Entries are taken by mutable reference
  // so that their domain lists can be moved out.
  for (route_plan::ResolverEntry& entry : route_plan::resolver_plan(route_plan::server_name_rules(node, o.remoteDns),
                                                                    o.route, fragment, std::move(user))) {
    const bool direct = entry.resolver == route_plan::Resolver::direct;
    servers.push_back(dns_server_entry(direct ? o.directDns : o.remoteDns, direct, std::move(entry.domains)));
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
      // find on a value that is not an object gives end() and does not throw, so it may run before
      // the is_object test. Outbounds whose protocol is not in PROXY_PROTOCOLS do not count as a
      // secured alternative.
      any_plain = true;
    } else if (const auto it = o.find("protocol");
               o.is_object() && it != o.end() && it->is_string() &&
               lists::contains(lists::PROXY_PROTOCOLS, it->get_ref<const std::string&>())) {
      any_secured_proxy = true;
    }
  }
  // Two plaintext proxies with no secured one beside them both stay, as removing them would leave
  // no proxy. Add a secured one and both go, except a member tagged keep_tag.
  if (!any_plain || !any_secured_proxy) return;
  std::erase_if(outbounds, [&](const json::Value& o) { return outbound::outbound_plaintext_to_public(o) && !kept(o); });
}
}  // namespace xray
