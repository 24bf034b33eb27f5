/*
 * Translates a node and the shared routing plan into a mihomo configuration and writes it as text.
 * build_mihomo_config converts the servers first and stops on a refusal, then adds ports, DNS,
 * listeners and rules to one JSON tree; render_mihomo_config_text turns the tree into JSON that a
 * YAML reader accepts. The parts are tied by name: rules, listeners and tunnelled name servers
 * refer to "proxy", "direct", "block" and "games-in", so a rename has to reach each place. The
 * custom lists are split once for both the DNS policy and the rules.
 */
#include "core/engines/mihomo/mihomo.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/base/ip.hpp"
#include "core/base/json/tree.hpp"
#include "core/base/lists.hpp"
#include "core/base/text.hpp"
#include "core/engines/common/route_plan.hpp"
#include "core/engines/common/server_hosts.hpp"
#include "core/routing/rules.hpp"

namespace mihomo {
namespace {

using options::RoutingMode;

// An empty text passes, so callers that need content test for it themselves.
bool only(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [extra](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// No white space and no control character; `forbidden` lists further ASCII characters.
bool clean(std::string_view text, std::string_view forbidden) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = text::next_code_point(text, pos);
    if (text::is_white_space(c) || is_control(c)) return false;
    // The c < 128 test must come before the cast: U+012C cut to one byte is 0x2C, a comma, and
    // would be refused by mistake.
    if (c < 128 && forbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Python's named group "(?P<" as the "(?<" mihomo's engine reads; bracket contents stay as they are.
std::string convert_pattern(std::string_view pattern) {
  std::string out;
  bool in_brackets = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escape is copied as a pair, so "\[" does not open a bracket and "\(" does not start a
    // group. A lone backslash at the end is copied alone.
    if (c == '\\') {
      out += c;
      if (i + 1 < pattern.size()) out += pattern[++i];
    } else if (c == '[') {
      out += c;
      in_brackets = true;
    } else if (c == ']') {
      out += c;
      in_brackets = false;
    } else if (c == '(' && !in_brackets && pattern.substr(i).starts_with("(?P<")) {
      out += "(?<";
      // Three steps here and the loop's own skip the four characters read: "(?P<id>a)" becomes
      // "(?<id>a)".
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

// The default also takes in fragment and dns, but mihomo_rules asks for a plan without a fragment
// or a DNS inbound, so it does not meet them.
std::string_view target_name(route_plan::Target target) {
  switch (target) {
    case route_plan::Target::direct: return "direct";
    case route_plan::Target::block: return "block";
    default: return "proxy";
  }
}

// An unknown or empty level, like "warn" itself, ends as "warning".
std::string log_level(std::string_view raw) {
  const std::string level = text::ascii_lower(raw);
  if (level == "silent" || level == "none") return "silent";
  if (level == "error" || level == "fatal" || level == "panic") return "error";
  if (level == "debug" || level == "trace") return "debug";
  if (level == "info") return "info";
  return "warning";
}

json::Value socks_users(const std::optional<options::LocalAuth>& auth) {
  json::Value users = json::Value::array();
  if (auth) users.push_back({{"password", auth->pass}, {"username", auth->user}});
  return users;
}

// A balancer member's own tag when it is a usable and unused proxy name.
bool usable_tag(std::string_view tag, const std::vector<std::string>& used) {
  // Names that this configuration or mihomo itself already uses. A member called "proxy" would
  // clash with the group that the rules point at.
  static constexpr std::string_view kReserved[] = {"proxy",       "direct", "block",      "DIRECT", "REJECT",
                                                   "REJECT-DROP", "PASS",   "COMPATIBLE", "GLOBAL"};
  if (tag.empty() || tag.size() > 64 || !only(tag, "-._")) return false;
  const auto same = [tag](std::string_view other) { return text::iequals_ascii(tag, other); };
  return std::none_of(std::begin(kReserved), std::end(kReserved), same) && std::none_of(used.begin(), used.end(), same);
}

std::string member_name(const json::Value& member, std::size_t index, const std::vector<std::string>& used) {
  if (const auto it = member.is_object() ? member.find("tag") : member.end();
      it != member.end() && it->is_string() && usable_tag(it->get_ref<const std::string&>(), used))
    return it->get<std::string>();
  // Starts at the member's position and counts on past names in use: after a first member tagged
  // "b-1", an untagged second one (index 1) becomes "b-2".
  for (std::size_t n = index;; ++n) {
    std::string name = fmt::format("b-{}", n);
    if (std::find(used.begin(), used.end(), name) == used.end()) return name;
  }
}

// Answers with status 204, which the group's "expected-status" asks for; change the two together.
constexpr std::string_view kHealthCheckUrl = "https://www.gstatic.com/generate_204";

// A server address as a policy key only when it is a plain host name: mihomo reads "geosite:",
// "rule-set:", "+." and "*" in a key as patterns, so an address such as "geosite:ru-blocked" or
// "+.com" would send whole site lists to the direct resolver. No DNS name exceeds 253 bytes.
bool is_host_name_key(std::string_view host) {
  // The leading dot needs its own test: only() lets dots through, but mihomo reads ".example.com"
  // as a pattern for subdomains.
  return host.size() <= 253 && !host.starts_with('.') && is_rule_payload(host) &&
         std::all_of(host.begin(), host.end(), [](char c) {
           return static_cast<unsigned char>(c) >= 0x80 || only(std::string_view(&c, 1), "-._");
         });
}

}  // namespace

// A comma separates the fields of a mihomo rule and parentheses nest logic rules, so a value
// holding one would change the shape of the rule.
bool is_rule_payload(std::string_view text) { return !text.empty() && clean(text, "(),"); }

std::optional<MihomoRuleBody> domain_rule(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(0, colon);
  const std::string value(text.substr(colon + 1));
  if (kind == "regexp") {
    // Commas and parentheses are ordinary in a pattern, so only white space and control characters
    // are refused. A pattern cannot be a DNS policy key, hence the absent last field.
    if (value.empty() || !clean(value, "")) return std::nullopt;
    return MihomoRuleBody{"DOMAIN-REGEX," + convert_pattern(value), false, std::nullopt};
  }
  if (!is_rule_payload(value)) return std::nullopt;
  // "domain:example.com" becomes "DOMAIN-SUFFIX,example.com" with the key "+.example.com". Both
  // cover the name and its subdomains, so rule and resolver agree.
  if (kind == "domain") return MihomoRuleBody{"DOMAIN-SUFFIX," + value, false, "+." + value};
  if (kind == "full") return MihomoRuleBody{"DOMAIN," + value, false, value};
  if (kind == "keyword") return MihomoRuleBody{"DOMAIN-KEYWORD," + value, false, std::nullopt};
  if (kind == "geosite" && rules::geosite_code(value)) return geosite_rule(value);
  return std::nullopt;
}

std::optional<MihomoRuleBody> ip_rule(std::string_view text) {
  if (text.starts_with("geoip:")) {
    const std::string_view rest = text.substr(6);
    // For "geoip:!ru", NOT alone would also hold for a connection known only by name, since a
    // no-resolve test cannot match it. The OR half therefore demands an IPv4 or IPv6 address
    // first. noResolve is false because the inner conditions carry the option themselves.
    if (rest.starts_with('!') && rules::geoip_code(rest.substr(1)))
      return MihomoRuleBody{fmt::format("AND,((OR,((IP-CIDR,0.0.0.0/0,no-resolve),(IP-CIDR6,::/0,no-resolve))),"
                                        "(NOT,((GEOIP,{},no-resolve))))",
                                        rest.substr(1)),
                            false, std::nullopt};
    if (rules::geoip_code(rest)) return MihomoRuleBody{fmt::format("GEOIP,{}", rest), true, std::nullopt};
    return std::nullopt;
  }
  std::string range(text);
  if (range.find('/') == std::string::npos) {
    const auto address = ip::parse_address(text);
    if (!address) return std::nullopt;
    range += address->v6 ? "/128" : "/32";
  }
  const bool v6 = range.find(':') != std::string::npos;
  return MihomoRuleBody{(v6 ? "IP-CIDR6," : "IP-CIDR,") + range, true, std::nullopt};
}

MihomoRuleBody geosite_rule(std::string_view code) {
  return {fmt::format("GEOSITE,{}", code), false, fmt::format("geosite:{}", code)};
}

// The option goes after the target: "GEOIP,ru" with "direct" gives "GEOIP,ru,direct,no-resolve".
std::string rule_with_target(const MihomoRuleBody& body, std::string_view target) {
  return fmt::format("{},{}{}", body.text, target, body.noResolve ? ",no-resolve" : "");
}

std::vector<std::string> service_rules() {
  std::vector<std::string> out;
  for (std::string_view code : lists::SERVICE_SITES) out.push_back(rule_with_target(geosite_rule(code), "proxy"));
  return out;
}

std::vector<std::string> mihomo_rules(const options::RouteOptions& route, bool games_inbound) {
  return mihomo_rules(route, games_inbound, route_plan::split_user_rules(route));
}

std::vector<std::string> mihomo_rules(const options::RouteOptions& route, bool games_inbound,
                                      const route_plan::UserRules& user) {
  // mihomo has no DNS inbound and does not route the resolvers' endpoints itself.
  const route_plan::RulePlan plan =
      route_plan::routing_rules({.route = route, .games_inbound = games_inbound, .user = &user});
  std::vector<std::string> out;
  for (const route_plan::Rule& rule : plan.rules) {
    const std::string_view target = target_name(rule.target);
    switch (rule.match) {
      case route_plan::Match::domain:
      case route_plan::Match::ip:
        // Each text becomes a line of its own with the same target, which equals matching any of
        // them because the first match wins. A text with no mihomo form is left out and the others
        // keep their order.
        for (const std::string& text : rule.texts) {
          const auto body = rule.match == route_plan::Match::domain ? domain_rule(text) : ip_rule(text);
          if (body) out.push_back(rule_with_target(*body, target));
        }
        break;
      // "games-in" must equal the listener's name in build_mihomo_config, or the rule matches
      // nothing.
      case route_plan::Match::inbound:
        // the probe listener names its target itself
        if (rule.inbound == route_plan::Inbound::games) out.push_back(fmt::format("IN-NAME,games-in,{}", target));
        break;
      case route_plan::Match::network:
        // the plan's only network rule is the UDP call range
        out.push_back(fmt::format("AND,((NETWORK,UDP),(DST-PORT,{})),{}", rule.port, target));
        break;
      case route_plan::Match::resolver_endpoint: break;
    }
  }
  // Must stay last: MATCH takes every connection, so a line after it would not be reached.
  out.push_back(fmt::format("MATCH,{}", target_name(plan.remainder)));
  return out;
}

// The first entry for a key stays and later ones are ignored, so the order of calls sets the
// priority: "geosite:ru-blocked" in the user's direct list keeps the direct resolver in smart
// mode.
void add_dns_policy(DnsPolicy& policy, std::string_view key, const std::vector<std::string>& servers) {
  if (std::none_of(policy.begin(), policy.end(), [key](const DnsPolicyEntry& e) { return e.key == key; }))
    policy.push_back({std::string(key), servers});
}

// These are the modes whose remainder is the proxy in route_plan::routing_rules. Keep the two in
// step, or unmatched names would resolve on one path while their traffic takes the other.
bool uses_remote_nameserver(RoutingMode mode) {
  return mode == RoutingMode::panel || mode == RoutingMode::smart || mode == RoutingMode::global;
}

DnsPolicy mihomo_dns_policy(const Node& node, const options::RouteOptions& route,
                            const std::vector<std::string>& remote, const std::vector<std::string>& direct) {
  return mihomo_dns_policy(node, route, remote, direct, route_plan::split_user_rules(route));
}

DnsPolicy mihomo_dns_policy(const Node& node, const options::RouteOptions& route,
                            const std::vector<std::string>& remote, const std::vector<std::string>& direct,
                            const route_plan::UserRules& user) {
  DnsPolicy policy;
  // Server names resolve without the tunnel: the tunnel needs them first.
  for (const std::string& host : server_hosts::list_server_hosts(node))
    if (!ip::is_literal(host) && is_host_name_key(host)) add_dns_policy(policy, host, direct);
  // Proxy texts come first, so a key in both lists keeps the remote resolver, as in the rules.
  // Regexp and keyword texts have no policy key; they act as rules but do not choose a resolver.
  for (const auto& [domains, servers] :
       {std::pair{&user.proxy.domains, &remote}, std::pair{&user.direct.domains, &direct}})
    for (const std::string& text : *domains)
      if (auto body = domain_rule(text); body && body->policyKey) add_dns_policy(policy, *body->policyKey, *servers);

  const auto geosites = [&](auto codes, const std::vector<std::string>& servers) {
    for (std::string_view code : codes) add_dns_policy(policy, fmt::format("geosite:{}", code), servers);
  };
  const auto ru_zone = [&] {
    add_dns_policy(policy, "geosite:category-ru", direct);
    for (std::string_view tld : lists::RU_TLDS) add_dns_policy(policy, fmt::format("+.{}", tld), direct);
  };
  switch (route.mode) {
    case RoutingMode::panel:
    case RoutingMode::smart:
      add_dns_policy(policy, "geosite:ru-blocked", remote);
      geosites(lists::SERVICE_SITES, remote);
      ru_zone();
      break;
    case RoutingMode::global: break;
    case RoutingMode::blocked_only:
      add_dns_policy(policy, "geosite:ru-blocked", remote);
      geosites(lists::SERVICE_SITES, remote);
      if (route.callsViaVpn) geosites(lists::MESSENGER_SITES, remote);
      break;
    case RoutingMode::games:
      // Same order as the routing rules of this mode: services, then the direct zone, then games.
      geosites(lists::SERVICE_SITES, remote);
      ru_zone();
      geosites(lists::GAME_SITES, remote);
      break;
    case RoutingMode::games_media:
      geosites(lists::SERVICE_SITES, remote);
      ru_zone();
      geosites(lists::GAME_MEDIA_SITES, remote);
      break;
  }
  return policy;
}

std::string nameserver_text(const dns::DnsServer& server, bool tunnelled) {
  std::string out;
  switch (server.kind) {
    case dns::DnsKind::udp: out = "udp://" + dns::format_host_port(server); break;
    case dns::DnsKind::tcp: out = "tcp://" + dns::format_host_port(server); break;
    case dns::DnsKind::doh: out = dns::doh_url(server); break;
  }
  // The suffix makes mihomo send the queries through the proxy or group of that name, so
  // build_proxies_and_groups has to deliver one called "proxy".
  if (tunnelled) out += "#proxy";
  return out;
}

std::expected<ProxiesAndGroups, Refusal> build_proxies_and_groups(const Node& node, options::IpMode ip_mode) {
  // Both branches deliver that name: a lone server takes "proxy" itself, a balancer gives it to
  // its group.
  if (!node.balancer) {
    if (!node.extraOutbounds.empty()) return std::unexpected("цепочки dialerProxy (fragment) есть только в Xray");
    auto proxy = mihomo_proxy_from_server(node.outbound.tree(), "proxy", ip_mode);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    return ProxiesAndGroups{{std::move(*proxy)}, {}};
  }
  const std::vector<json::Value>& members = node.balancer->outbounds;
  // Also keeps the dereference of first_refusal below valid: with at least one member, an empty
  // proxy list means that some member was refused.
  if (members.empty()) return std::unexpected("в балансировщике нет серверов");
  ProxiesAndGroups out;
  std::vector<std::string> names;
  std::optional<Refusal> first_refusal;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The name follows the member's place in the balancer, and counts as used only once the member
    // converts. If the second of three untagged members is refused, the others are "b-0" and
    // "b-2".
    std::string name = member_name(members[i], i, names);
    auto proxy = mihomo_proxy_from_server(members[i], name, ip_mode);
    if (!proxy) {
      // A refused member is skipped while others work; the first refusal is reported only when no
      // member converts.
      if (!first_refusal) first_refusal = std::move(proxy.error());
      continue;
    }
    out.proxies.push_back(std::move(*proxy));
    names.push_back(std::move(name));
  }
  if (out.proxies.empty()) return std::unexpected(std::move(*first_refusal));
  // mihomo tests each member through the URL every 180 seconds, gives up after 5000 ms and changes
  // to a faster member only when the gain exceeds 50 ms. With lazy off, the tests also run while
  // the group is idle.
  out.groups.push_back({{"expected-status", "204"},
                        {"interval", 180},
                        {"lazy", false},
                        {"name", "proxy"},
                        {"proxies", std::move(names)},
                        {"timeout", 5000},
                        {"tolerance", 50},
                        {"type", "url-test"},
                        {"url", kHealthCheckUrl}});
  return out;
}

std::optional<Refusal> check_node_for_mihomo(const Node& node) {
  // Runs the same conversion as the real build and throws the result away, so a refusal here has
  // the same source. The IP mode is fixed because the caller gives no options.
  auto built = build_proxies_and_groups(node, options::IpMode::ipv4);
  if (!built) return std::move(built.error());
  return std::nullopt;
}

std::expected<json::Value, Refusal> build_mihomo_config(const Node& node, const MihomoOptions& o) {
  auto built = build_proxies_and_groups(node, o.ipMode);
  if (!built) return std::unexpected(std::move(built.error()));
  auto& [proxies, groups] = *built;
  // The rules name "direct" and "block", so both exist for single servers and balancers alike.
  // They stay out of the url-test group, whose list of names is already complete.
  proxies.push_back({{"ip-version", ip_version(o.ipMode)}, {"name", "direct"}, {"type", "direct"}});
  proxies.push_back({{"name", "block"}, {"type", "reject"}});

  const bool allow_lan = o.listen == "0.0.0.0";
  const bool ipv6 = o.ipMode != options::IpMode::ipv4;
  // The empty "skip-auth-prefixes" exempts no client address from the login set further down.
  json::Value config = {
      {"allow-lan", allow_lan},
      {"bind-address", allow_lan ? std::string("*") : o.listen},
      {"find-process-mode", "off"},
      {"geo-auto-update", false},
      {"geodata-mode", true},
      {"ipv6", ipv6},
      {"log-level", log_level(o.logLevel)},
      {"mixed-port", o.socksPort},
      {"mode", "rule"},
      {"port", o.httpPort},
      {"profile", {{"store-fake-ip", false}, {"store-selected", false}}},
      {"skip-auth-prefixes", json::Value::array()},
  };
  // The controller can list and close every connection: without a strong secret it stays off.
  if (options::is_controller_secret(o.clashSecret)) {
    config["external-controller"] = fmt::format("127.0.0.1:{}", o.clashApiPort);
    config["external-controller-cors"] = {{"allow-origins", {"http://127.0.0.1"}}, {"allow-private-network", false}};
    config["secret"] = o.clashSecret;
  }
  // A client may hand over a bare IP address; mihomo then reads the host name from the first HTTP,
  // TLS or QUIC data so that domain rules can match. With "override-destination" off, the
  // connection still goes to the address the client gave.
  config["sniffer"] = {{"enable", true},
                       {"force-dns-mapping", true},
                       {"override-destination", false},
                       {"parse-pure-ip", true},
                       {"sniff",
                        {{"HTTP", {{"ports", {80, "8080-8880"}}}},
                         {"QUIC", {{"ports", {443, 8443}}}},
                         {"TLS", {{"ports", {443, 8443}}}}}}};

  const std::vector<std::string> remote = {nameserver_text(o.remoteDns, true)};
  const std::vector<std::string> direct = {nameserver_text(o.directDns, false)};
  // "proxy-server-nameserver" looks up the proxy servers themselves, so it is direct in every
  // mode. With "respect-rules" off, the routing rules do not apply to DNS queries, which is why
  // the remote server carries its "#proxy" mark.
  json::Value dns = {{"default-nameserver", direct},
                     {"direct-nameserver", direct},
                     {"direct-nameserver-follow-policy", false},
                     {"enable", true},
                     {"enhanced-mode", "redir-host"},
                     {"ipv6", ipv6},
                     {"nameserver", uses_remote_nameserver(o.route.mode) ? remote : direct},
                     {"proxy-server-nameserver", direct},
                     {"respect-rules", false}};
  if (o.dnsPort) dns["listen"] = fmt::format("127.0.0.1:{}", *o.dnsPort);
  // An array keeps the entry order; the renderer writes it as an object.
  // Split once for the DNS policy and the rules.
  const route_plan::UserRules user = route_plan::split_user_rules(o.route);
  if (const DnsPolicy policy = mihomo_dns_policy(node, o.route, remote, direct, user); !policy.empty()) {
    json::Value entries = json::Value::array();
    // Each entry is a two-element array of key and servers, the shape that write_policy expects.
    for (const DnsPolicyEntry& e : policy) entries.push_back({e.key, e.servers});
    dns["nameserver-policy"] = std::move(entries);
  }
  config["dns"] = std::move(dns);

  json::Value listeners = json::Value::array();
  // The "proxy" member sends this listener's traffic to the proxy past the rules, so the rules
  // need no line for it. Its login is separate from inboundAuth.
  listeners.push_back({{"listen", "127.0.0.1"},
                       {"name", "probe-in"},
                       {"port", o.probePort},
                       {"proxy", "proxy"},
                       {"type", "socks"},
                       {"udp", true},
                       {"users", socks_users(o.probeAuth)}});
  // This listener names no proxy, so its traffic goes through the rules, where the "games-in" line
  // of the games modes picks it up. The rules below are told of it by the same gamesPort test.
  if (o.gamesPort)
    listeners.push_back({{"listen", "127.0.0.1"},
                         {"name", "games-in"},
                         {"port", *o.gamesPort},
                         {"type", "socks"},
                         {"udp", true},
                         {"users", socks_users(o.inboundAuth)}});
  config["proxies"] = std::move(proxies);
  config["listeners"] = std::move(listeners);
  config["rules"] = mihomo_rules(o.route, o.gamesPort.has_value(), user);
  if (o.inboundAuth) config["authentication"] = {o.inboundAuth->user + ":" + o.inboundAuth->pass};
  if (!groups.empty()) config["proxy-groups"] = std::move(groups);
  return config;
}

namespace {

// mihomo reads the text as YAML, where a key is read only when its colon stands at most 1024
// characters after the key's opening quote: a longer key (a header name or a domain no DNS name
// can be) would make mihomo refuse the whole document, so its member is left out.
constexpr std::size_t kMaxQuotedKey = 1024;

bool fits_yaml_key(std::string_view key) {
  std::string quoted;
  json::append_string(quoted, key);
  // Measures the key as it will be written, with quotes and both kinds of escape, so a DEL
  // character counts as six. size() counts bytes, which are never fewer than characters, so a key
  // with non-ASCII text may be left out early but not too late.
  return escape_for_yaml(quoted).size() <= kMaxQuotedKey;
}

void write_tree(json::Writer& w, const json::Value& v) {
  if (v.is_object()) {
    w.begin_object();
    for (auto it = v.cbegin(); it != v.cend(); ++it) {
      // Tested before the key is written, so that a key and its whole subtree are left out
      // together.
      if (!fits_yaml_key(it.key())) continue;
      w.key(it.key());
      write_tree(w, *it);
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    for (const json::Value& element : v) write_tree(w, element);
    w.end_array();
  } else {
    w.value(v);
  }
}

// The policy array as an object in entry order: ["key", servers] pairs become members; elements
// of another shape are left out; anything but an array is written null.
void write_policy(json::Writer& w, const json::Value& policy) {
  if (!policy.is_array()) {
    w.null();
    return;
  }
  w.begin_object();
  for (const json::Value& entry : policy) {
    // The order of the tests matters: front() needs a non-empty array, and get_ref below needs a
    // string.
    if (!entry.is_array() || entry.empty() || !entry.front().is_string()) continue;
    if (!fits_yaml_key(entry.front().get_ref<const std::string&>())) continue;
    w.key(entry.front().get_ref<const std::string&>());
    write_tree(w, entry.size() > 1 ? entry[1] : json::Value());
  }
  w.end_object();
}

void write_dns(json::Writer& w, const json::Value& dns) {
  if (!dns.is_object()) {
    write_tree(w, dns);
    return;
  }
  w.begin_object();
  for (auto it = dns.cbegin(); it != dns.cend(); ++it) {
    if (!fits_yaml_key(it.key())) continue;
    w.key(it.key());
    // Needs its own writer: write_tree would put out the array of pairs as a list, where mihomo
    // reads an object.
    if (it.key() == "nameserver-policy") {
      write_policy(w, *it);
    } else {
      write_tree(w, *it);
    }
  }
  w.end_object();
}

}  // namespace

std::string escape_for_yaml(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const std::string_view rest = json_text.substr(i);
    const auto c = static_cast<unsigned char>(json_text[i]);
    // Zero at the end of the text, which lies outside the range tested below and avoids a read
    // past the end.
    const auto second = rest.size() > 1 ? static_cast<unsigned char>(rest[1]) : 0;
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && second >= 0x80 && second <= 0x9f) {  // U+0080 to U+009F
      out += fmt::format("\\u{:04x}", second);
      i += 1;
    } else if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) {
      out += rest[2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (rest.starts_with("\xef\xbf\xbe") || rest.starts_with("\xef\xbf\xbf")) {
      out += rest[2] == '\xbe' ? "\\ufffe" : "\\uffff";
      i += 2;
    } else {
      out += json_text[i];
    }
  }
  return out;
}

// The tree keeps the policy as an array because its objects sort their keys; the text writes it
// as the object mihomo reads, in entry order.
std::string render_mihomo_config_text(const json::Value& config) {
  json::Writer w;
  if (!config.is_object()) {
    write_tree(w, config);
    return escape_for_yaml(w.take());
  }
  w.begin_object();
  for (auto it = config.cbegin(); it != config.cend(); ++it) {
    if (!fits_yaml_key(it.key())) continue;
    w.key(it.key());
    // Only the top-level "dns" member is special; one of the same name deeper in the tree goes
    // through write_tree.
    if (it.key() == "dns") {
      write_dns(w, *it);
    } else {
      write_tree(w, *it);
    }
  }
  w.end_object();
  // Escapes the whole text once, with the function that fits_yaml_key measures by, so the lengths
  // checked there match what is written here.
  return escape_for_yaml(w.take());
}

}  // namespace mihomo
