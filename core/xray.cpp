/*
 * Turns a node and the chosen options into a complete xray configuration as a JSON value.
 * build_xray_config drives the work: it refuses damaged nodes, hands panel configurations to the
 * merge code, and otherwise assembles outbounds, routing rules, DNS and inbounds from the smaller
 * builders here. The pieces refer to each other by tag strings, so a tag written in one builder
 * must match the one used in another. The first half decides whether an outbound would carry
 * unencrypted proxy traffic to a public address, and drop_plaintext_members uses that verdict to
 * thin out a balancer's members.
 */
#include "core/xray.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ip.hpp"
#include "core/lists.hpp"
#include "core/outbound.hpp"
#include "core/route_plan.hpp"
#include "core/text.hpp"
#include "core/xray_merge.hpp"
#include "core/xray_normalize.hpp"

namespace xray {
namespace {

// Local name suffixes: names under them never leave the local network.
constexpr std::array<std::string_view, 9> LAN_SUFFIXES = {"lan",  "localdomain", "example",   "invalid", "localhost",
                                                          "test", "local",       "home.arpa", "internal"};

// Gives null both for a non-object and for a missing key, so lookups can be chained without type
// checks. The pointer aims into v and must not outlive it.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Accepts null so that it can wrap member() directly; a non-array and an empty array also give
// null.
const json::Value* first_element(const json::Value* v) {
  return v != nullptr && v->is_array() && !v->empty() ? &v->front() : nullptr;
}

// Expects four bytes in network order, as inet_pton writes them. For the 172 block the mask keeps
// the upper half of the second byte: 31 & 0xF0 is 16, so 172.31 matches, while 32 & 0xF0 is 32, so
// 172.32 does not.
bool is_local_ipv4(const std::uint8_t* b) {
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

bool is_local_name(std::string name) {
  name = text::to_lower(name);
  // A fully qualified name may end in a dot; "printer.lan." has to match the same suffix as
  // "printer.lan".
  if (name.ends_with('.')) name.pop_back();
  for (std::string_view suffix : LAN_SUFFIXES) {
    if (name == suffix) return true;
    // The character before the suffix must be a dot, so "nas.local" matches "local" but
    // "vpn.notlocal" does not.
    if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.')
      return true;
  }
  // A single label such as "router" or "nas-1" resolves on the local network only.
  if (name.empty() || name.size() > 63) return false;
  // The leading letter keeps a bare number such as "12345" from passing as a host name.
  if (name.front() < 'a' || name.front() > 'z') return false;
  const char last = name.back();
  if (!((last >= 'a' && last <= 'z') || (last >= '0' && last <= '9'))) return false;
  // A dot is not in the accepted set, so a name of several labels such as "example.com" that
  // matched no suffix above ends here as not local.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Tries the text as IPv4, then as IPv6, and only then as a name, because the name rules would
// misjudge an address literal. Surrounding brackets, as in "[::1]", are removed first since
// inet_pton does not accept them.
bool is_local_address(std::string_view address) {
  std::string_view a = address;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  const std::string s(text::trim(a));
  std::uint8_t b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return is_local_ipv4(b);
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, kLoopback)) return true;
    // The mask clears the lowest bit, so first bytes 0xFC and 0xFD both match.
    if ((b[0] & 0xFE) == 0xFC) return true;                      // fc00::/7
    // Only the top two bits of the second byte belong to the prefix: fe80 through febf match, fec0
    // does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;      // fe80::/10
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(b, b + 12, kMapped) && is_local_ipv4(b + 12);
  }
  return is_local_name(s);
}

}  // namespace

// Works by elimination: another protocol, a security layer or VLESS encryption each return false
// early, and what remains is decided by the server address.
bool outbound_plaintext_to_public(const json::Value& outbound) {
  const json::Value* protocol = member(outbound, "protocol");
  if (protocol == nullptr || !protocol->is_string()) return false;
  const std::string& proto = protocol->get_ref<const std::string&>();
  if (proto != "vless" && proto != "trojan") return false;

  if (const json::Value* stream = member(outbound, "streamSettings"))
    if (const json::Value* security = member(*stream, "security"); security && security->is_string()) {
      const std::string& s = security->get_ref<const std::string&>();
      // Any non-empty value other than "none", in whatever letter case, counts as a security
      // layer; a missing or empty one falls through to the next checks.
      if (!s.empty() && !text::iequals_ascii(s, "none")) return false;
    }

  static const json::Value kNull;
  const json::Value* settings = member(outbound, "settings");
  // With a null value in place of missing settings, the member() lookups below simply find nothing
  // and need no check of their own.
  if (settings == nullptr) settings = &kNull;
  const json::Value* vnext = member(*settings, "vnext");
  // Stays true for an empty vnext array. No server is then found, so the function ends in the
  // missing-address case.
  const bool has_vnext = vnext != nullptr && vnext->is_array();

  if (proto == "vless") {
    const json::Value* encryption = nullptr;
    if (has_vnext) {
      if (const json::Value* server = first_element(vnext))
        if (const json::Value* user = first_element(member(*server, "users"))) encryption = member(*user, "encryption");
    } else {
      encryption = member(*settings, "encryption");
    }
    if (encryption && encryption->is_string()) {
      const std::string& e = encryption->get_ref<const std::string&>();
      if (!e.empty() && e != "none") return false;  // VLESS encryption in use
    }
  }

  // The address can sit in three places: the first vnext element, the first servers element, or
  // settings itself when neither array is present.
  const json::Value* target = settings;
  if (has_vnext) {
    target = first_element(vnext);
  } else if (const json::Value* servers = member(*settings, "servers"); servers != nullptr && servers->is_array()) {
    target = first_element(servers);
  }
  const json::Value* address = target ? member(*target, "address") : nullptr;
  // Without a readable address nothing proves the server local, so it counts as public.
  if (address == nullptr || !address->is_string()) return true;
  return !is_local_address(address->get_ref<const std::string&>());
}

}  // namespace xray

namespace xray {
namespace {

using options::RoutingMode;
using route_plan::Match;
using route_plan::Target;

constexpr std::string_view kProxyTag = "proxy";
constexpr std::string_view kBalancerTag = "proxy-balancer";
constexpr std::string_view kLoopback = "127.0.0.1";

// Used when build_inbounds gets no sniffing settings. With routeOnly, xray uses the sniffed domain
// to choose a rule but still connects to the original destination.
json::Value default_sniffing() {
  return {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}, {"routeOnly", true}};
}

// These names must equal the tags set in build_inbounds and dns_outbounds, since a rule naming a
// different tag would not match their traffic.
std::string_view inbound_tag(route_plan::Inbound inbound) {
  switch (inbound) {
    case route_plan::Inbound::probe: return "probe-in";
    case route_plan::Inbound::dns: return "dns-in";
    case route_plan::Inbound::dns_tunnel: return "g-dns-tunnel-in";
    case route_plan::Inbound::games: return "games-in";
  }
  return "probe-in";
}

// Only the proxy target depends on the caller, which lets one plan serve both a single node and a
// balancer. The "g-fragment" and "dns-out" outbounds exist only when build_xray_config has a
// fragment rule or a DNS port.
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

// Translates one abstract plan rule into xray's JSON form. The resolver addresses come from o, so
// it must be given the adjusted options, not the ones the caller passed in.
json::Value render_rule(const route_plan::Rule& rule, const options::XrayOptions& o, const RuleTarget& proxy) {
  const RuleTarget target = target_of(rule.target, proxy);
  switch (rule.match) {
    case Match::resolver_endpoint:
      return dns_endpoint_rule(rule.resolver == route_plan::Resolver::direct ? o.directDns : o.remoteDns, target);
    case Match::inbound: {
      json::Value r = {{"inboundTag", {inbound_tag(rule.inbound)}}};
      set_rule_target(r, target);
      return r;
    }
    case Match::domain: return proxy_rule("domain", rule.texts, target);
    case Match::ip: return proxy_rule("ip", rule.texts, target);
    case Match::network: {
      json::Value r = {{"network", rule.network}};
      if (!rule.port.empty()) r["port"] = rule.port;
      set_rule_target(r, target);
      return r;
    }
  }
  return json::Value::object();
}

// Has to run before anything is built, because later steps write keys such as "tag" into these
// values and need them to be objects. One damaged balancer member or extra outbound refuses the
// whole node.
std::optional<BuildRefusal> check_node(const Node& node) {
  bool damaged = !node.outbound.is_object();
  if (node.balancer)
    for (const json::Value& m : node.balancer->outbounds) damaged = damaged || !m.is_object();
  for (const json::Value& extra : node.extraOutbounds) damaged = damaged || !extra.is_object();
  if (!damaged) return std::nullopt;
  return BuildRefusal{"Запись сервера повреждена: исходящее соединение не является JSON-объектом"};
}

// Takes the outbound by value, so the changes made here do not reach the node it came from.
void place(json::Value& outbounds, json::Value outbound, const options::XrayOptions& o) {
  normalize_xray_outbound(outbound, o.pins);
  apply_ip_strategy(outbound, o.ipMode);
  outbounds.push_back(std::move(outbound));
}

// The direct resolver stands in for the remote one when both are the same address over UDP,
// so it must not be a second UDP entry for that address.
options::XrayOptions adjusted(const options::XrayOptions& given) {
  options::XrayOptions o = given;
  const auto direct = ip::parse_address(o.directDns.host);
  const auto remote = ip::parse_address(o.remoteDns.host);
  if (o.directDns.kind == dns::DnsKind::udp && direct && remote && *direct == *remote) o.directDns.kind = dns::DnsKind::tcp;
  return o;
}

}  // namespace

// Writes one key or the other according to the kind, because xray looks up outbounds and balancers
// under separate fields.
void set_rule_target(json::Value& rule, const RuleTarget& target) {
  rule[target.kind == RuleTarget::Kind::balancer ? "balancerTag" : "outboundTag"] = target.tag;
}

// A literal address is matched by IP, a host name by exact domain: host "dns.test" with port 853
// gives domain "full:dns.test" and port "853". Without the "full:" prefix xray would not do an
// exact match.
json::Value dns_endpoint_rule(const dns::DnsServer& server, const RuleTarget& target) {
  json::Value rule = ip::is_literal(server.host) ? json::Value{{"ip", {server.host}}}
                                                 : json::Value{{"domain", {"full:" + server.host}}};
  rule["port"] = std::to_string(server.port);
  set_rule_target(rule, target);
  return rule;
}

// Matches the connections that the "g-dns-tunnel" loopback outbound feeds back into routing.
json::Value dns_tunnel_rule(const RuleTarget& target) {
  json::Value rule = {{"inboundTag", {"g-dns-tunnel-in"}}};
  set_rule_target(rule, target);
  return rule;
}

// The key names the match field, such as "domain" or "ip". Despite the name, the target may be any
// outbound or balancer.
json::Value proxy_rule(std::string_view key, std::vector<std::string> list, const RuleTarget& target) {
  json::Value rule = json::Value::object();
  rule[std::string(key)] = std::move(list);
  set_rule_target(rule, target);
  return rule;
}

json::Value outbound_rule(std::string_view tag, std::string_view key, std::vector<std::string> list) {
  return proxy_rule(key, std::move(list), {RuleTarget::Kind::outbound, std::string(tag)});
}

json::Value fragment_rule(const std::vector<std::string>& domains) { return outbound_rule("g-fragment", "domain", domains); }

std::vector<std::string> service_sites() { return lists::rule_texts("geosite:", lists::SERVICE_SITES); }

json::Value socks_settings(const std::optional<options::LocalAuth>& auth) {
  if (!auth) return {{"auth", "noauth"}, {"udp", true}};
  // "accounts" is an array holding a single user object, hence the extra brace level.
  return {{"auth", "password"}, {"accounts", {{{"user", auth->user}, {"pass", auth->pass}}}}, {"udp", true}};
}

json::Value fragment_outbound(const options::FragmentRule& fragment) {
  json::Value settings = {{"packets", fragment.packets}, {"length", fragment.length}, {"delay", fragment.interval}};
  json::Value mask = {{"tcp", {{{"type", "fragment"}, {"settings", std::move(settings)}}}}};
  // The outbound is a plain direct connection whose TCP stream passes through the fragment mask,
  // so traffic routed here does not use the proxy.
  return {{"tag", "g-fragment"}, {"protocol", "freedom"}, {"streamSettings", {{"finalmask", std::move(mask)}}}};
}

// The two outbounds work as a pair. The first hijacks A (1) and AAAA (28) queries for xray's own
// DNS, while the rule without a type takes the rest. Those leave through dialerProxy into the
// loopback outbound, which returns them to routing as "g-dns-tunnel-in", where a rule can choose
// their path.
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

// A null list makes a general server. With a list, skipFallback keeps the server from being asked
// about names outside it.
json::Value dns_server_entry(const dns::DnsServer& server, bool local, const std::vector<std::string>* domains) {
  json::Value entry = dns::xray_dns_server(server, local);
  if (domains != nullptr) {
    entry["domains"] = *domains;
    entry["skipFallback"] = true;
  }
  return entry;
}

// The socks and http inbounds listen on the configured address; the probe, games and dns ones stay
// on loopback whatever that address is.
json::Value build_inbounds(const options::XrayOptions& o, const json::Value* sniffing) {
  const json::Value sniff = sniffing != nullptr ? *sniffing : default_sniffing();
  json::Value inbounds = json::Value::array();
  inbounds.push_back({{"tag", "socks-in"}, {"listen", o.listen}, {"port", o.socksPort}, {"protocol", "socks"},
                      {"settings", socks_settings(o.inboundAuth)}, {"sniffing", sniff}});
  json::Value http_settings = json::Value::object();
  if (o.inboundAuth) http_settings["accounts"] = {{{"user", o.inboundAuth->user}, {"pass", o.inboundAuth->pass}}};
  inbounds.push_back({{"tag", "http-in"}, {"listen", o.listen}, {"port", o.httpPort}, {"protocol", "http"},
                      {"settings", std::move(http_settings)}, {"sniffing", sniff}});
  // The probe inbound has its own credentials and no sniffing, so its requests are routed by the
  // destination as given.
  inbounds.push_back({{"tag", "probe-in"}, {"listen", kLoopback}, {"port", o.probePort}, {"protocol", "socks"},
                      {"settings", socks_settings(o.probeAuth)}});
  if (o.gamesPort)
    inbounds.push_back({{"tag", "games-in"}, {"listen", kLoopback}, {"port", *o.gamesPort}, {"protocol", "socks"},
                        {"settings", socks_settings(o.inboundAuth)}, {"sniffing", sniff}});
  if (o.dnsPort)
    inbounds.push_back({{"tag", "dns-in"}, {"listen", kLoopback}, {"port", *o.dnsPort}, {"protocol", "dokodemo-door"},
                        {"settings", {{"address", "1.1.1.1"}, {"port", 53}, {"network", "tcp,udp"}}}});
  return inbounds;
}

// Keeps the order of the resolver plan, which matters because xray consults servers in sequence.
// The direct flag picks the server and is also passed on as its local flag.
json::Value build_dns(const Node& node, const options::XrayOptions& o) {
  const auto names = route_plan::server_name_rules(node, o.remoteDns);
  const options::FragmentRule* fragment = o.fragment ? &*o.fragment : nullptr;
  json::Value servers = json::Value::array();
  for (const route_plan::ResolverEntry& entry : route_plan::resolver_plan(names, o.route, fragment)) {
    const bool direct = entry.resolver == route_plan::Resolver::direct;
    servers.push_back(dns_server_entry(direct ? o.directDns : o.remoteDns, direct, entry.domains ? &*entry.domains : nullptr));
  }
  return {{"servers", std::move(servers)}, {"queryStrategy", options::xray_query_strategy(o.ipMode)}};
}

// Scans once to learn what the list holds, then erases. A member whose tag equals keep_tag
// survives even if it is plaintext.
void drop_plaintext_members(std::vector<json::Value>& outbounds, std::optional<std::string_view> keep_tag) {
  const auto kept = [&](const json::Value& o) {
    if (!keep_tag) return false;
    const auto tag = outbound_tag(o);
    return tag && *tag == *keep_tag;
  };
  bool any_plain = false;
  bool any_secured_proxy = false;
  for (const json::Value& o : outbounds) {
    if (outbound_plaintext_to_public(o)) {
      any_plain = true;
    } else if (const auto it = o.find("protocol");
               o.is_object() && it != o.end() && it->is_string() && lists::contains(lists::PROXY_PROTOCOLS, it->get_ref<const std::string&>())) {
      any_secured_proxy = true;
    }
  }
  // Erasing needs an alternative: a list of two plaintext members stays whole, because removing
  // both would leave no proxy. Once another member of a listed proxy protocol passes the check,
  // the plaintext ones go.
  if (!any_plain || !any_secured_proxy) return;
  std::erase_if(outbounds, [&](const json::Value& o) { return outbound_plaintext_to_public(o) && !kept(o); });
}

std::expected<json::Value, BuildRefusal> build_xray_config(const Node& node, const options::XrayOptions& given) {
  if (auto refusal = check_node(node)) return std::unexpected(std::move(*refusal));
  const options::XrayOptions o = adjusted(given);
  // Panel mode without a panel configuration falls through to the configuration built below.
  if (o.route.mode == RoutingMode::panel && node.panel) return merge_imported_xray_config(node, *node.panel, o);

  json::Value outbounds = json::Value::array();
  RuleTarget proxy{RuleTarget::Kind::outbound, std::string(kProxyTag)};
  if (node.balancer) {
    // The copy is needed because the node is const and the members are filtered and then moved
    // out.
    std::vector<json::Value> members = node.balancer->outbounds;
    drop_plaintext_members(members);
    for (json::Value& m : members) place(outbounds, std::move(m), o);
    proxy = {RuleTarget::Kind::balancer, std::string(kBalancerTag)};
  } else {
    json::Value main = node.outbound;
    // Overwrites whatever tag the node carried, so the rules can rely on "proxy". Balancer members
    // keep their own tags, which the selector matches against.
    main["tag"] = kProxyTag;
    place(outbounds, std::move(main), o);
  }
  for (const json::Value& extra : node.extraOutbounds) place(outbounds, extra, o);
  for (json::Value& placed : outbounds) normalize_xray_outbound(placed, o.pins);
  // Added after the proxy outbounds on purpose: xray uses the first outbound for unmatched
  // traffic, so "direct" in front would bypass the proxy.
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  if (o.fragment) outbounds.push_back(fragment_outbound(*o.fragment));
  if (o.dnsPort)
    for (json::Value& d : dns_outbounds("dns-out")) outbounds.push_back(std::move(d));

  const route_plan::RulePlan plan = route_plan::routing_rules({
      .route = o.route,
      .fragment = o.fragment ? &*o.fragment : nullptr,
      .dns_inbound = o.dnsPort.has_value(),
      .resolver_endpoints = true,
      .direct_resolver_udp = o.directDns.kind == dns::DnsKind::udp,
      .games_inbound = o.gamesPort.has_value(),
  });
  json::Value rules = json::Value::array();
  // Plan order is kept because xray applies the first rule that matches; the catch-all rules below
  // must therefore come last.
  for (const route_plan::Rule& rule : plan.rules) rules.push_back(render_rule(rule, o, proxy));
  if (plan.remainder == Target::direct) {
    rules.push_back({{"network", "tcp,udp"}, {"outboundTag", "direct"}});
  } else if (node.balancer) {
    // Without a balancer xray sends unmatched traffic to the first outbound, which is the proxy.
    rules.push_back({{"network", "tcp,udp"}, {"balancerTag", kBalancerTag}});
  }

  // "AsIs" matches domains as they are, without resolving them to try the IP rules.
  json::Value routing = {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}};
  json::Value config = {
      {"log", {{"loglevel", o.logLevel}, {"access", ""}, {"dnsLog", false}}},
      {"dns", build_dns(node, o)},
      {"inbounds", build_inbounds(o)},
      {"metrics", {{"tag", "metrics"}, {"listen", std::string(kLoopback) + ":" + std::to_string(o.metricsPort)}}},
      {"stats", json::Value::object()},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
  };
  // The balancer list has to enter routing before routing is moved into config below.
  if (node.balancer) {
    const Balancer& b = *node.balancer;
    json::Value balancer = {{"tag", kBalancerTag}, {"selector", b.selector}};
    if (b.strategy) balancer["strategy"] = *b.strategy;
    if (b.fallbackTag) balancer["fallbackTag"] = *b.fallbackTag;
    routing["balancers"] = json::Value::array({std::move(balancer)});
    // The observatories go at the top level of the configuration, not inside routing; they supply
    // the measurements that latency-based strategies choose by.
    if (b.observatory) config["observatory"] = *b.observatory;
    if (b.burstObservatory) config["burstObservatory"] = *b.burstObservatory;
  }
  config["outbounds"] = std::move(outbounds);
  config["routing"] = std::move(routing);
  return config;
}

}  // namespace xray
