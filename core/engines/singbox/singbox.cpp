/*
 * Builds the sing-box document of a TUN front, which captures the machine's traffic and hands it
 * to a local SOCKS port, to a second games port or straight out. build_singbox_tun_config first
 * turns the option lists into process patterns and address blocks, then lays out route rules,
 * outbounds, DNS and the controller around them. The helpers share no mutable state, and
 * singbox_proxy.cpp calls several of them for its own document. The order of the route rules is
 * the policy: an earlier rule that names an outbound wins over the later ones.
 */
#include "core/engines/singbox/singbox.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/ip.hpp"
#include "core/base/text.hpp"
#include "core/model/outbound.hpp"
#include "core/routing/rules.hpp"

namespace singbox {
namespace {

constexpr char kGamesList[] =
#include "core/engines/singbox/games_list.inc"
    ;

// Kept apart from the list: launchers whose voice traffic belongs with the games.
constexpr std::array<std::string_view, 3> kExtraGameNames = {"discord.exe", "discordptb.exe", "discordcanary.exe"};

}  // namespace

// sizeof counts the closing zero byte of the literal, so one is taken off. The view points at
// static storage and stays valid for the whole run.
std::string_view games_list_text() { return {kGamesList, sizeof(kGamesList) - 1}; }

// Only the text after the last slash or backslash counts, and a final ".exe" is optional in the
// pattern. "C:\Apps\Foo.exe" and "Foo" therefore give the same pattern, and the second one is
// dropped.
std::vector<std::string> app_path_regex(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  for (const std::string& app : apps) {
    std::string_view entry = text::trim(app);
    const std::size_t sep = entry.find_last_of("\\/");
    std::string_view name = text::trim(sep == std::string_view::npos ? entry : entry.substr(sep + 1));
    if (name.size() >= 4 && text::iequals_ascii(name.substr(name.size() - 4), ".exe")) {
      // A bare ".exe" would leave an empty name, and its pattern could match an empty path.
      if (name.size() == 4) continue;
      name.remove_suffix(4);
    } else if (name.empty()) {
      continue;
    }
    std::string pattern = "(?i)(^|[\\\\/])" + rules::escape_regex(name) + "(\\.exe)?$";
    // Patterns are compared as exact text, so "Foo" and "foo" both stay although each matches the
    // same programs.
    if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(std::move(pattern));
  }
  return out;
}

std::string direct_apps_rule_set_text(const std::vector<std::string>& names) {
  json::Writer w;
  w.begin_object();
  w.key("rules");
  w.begin_array();
  w.begin_object();
  w.key("domain");
  w.begin_array();
  if (names.empty()) w.string(kDirectAppsPlaceholder);
  for (const std::string& name : names) w.string(name);
  w.end_array();
  w.end_object();
  w.end_array();
  w.key("version");
  w.integer(2);
  w.end_object();
  return w.take();
}

// Here a name is matched whole, extension included, and only a backslash or the start of the path
// may stand before it. That differs from app_path_regex, which accepts either slash and makes
// ".exe" optional.
std::string game_process_regex() {
  const std::string_view list = games_list_text();
  std::string joined;
  joined.reserve(40 * 1024);
  // The bar goes in only between names, because a leading one would add an empty alternative to
  // the group.
  auto add = [&](std::string_view name) {
    if (!joined.empty()) joined.push_back('|');
    joined += rules::escape_regex(name);
  };
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find('\n', pos);
    // A last line without a line feed still counts: its end becomes the list size, and pos then
    // moves past it and ends the loop.
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    add(line);
  }
  for (std::string_view name : kExtraGameNames) add(name);
  return "(?i)(^|\\\\)(?:" + joined + ")$";
}

namespace {

constexpr std::string_view kTunAddress4 = "198.19.86.1/30";
constexpr std::string_view kTunAddress6 = "fdfe:dcba:9876::1/126";
constexpr std::string_view kLocalEngine = "127.0.0.1";

json::Value logical_and(json::Value first, json::Value second) {
  return {{"type", "logical"}, {"mode", "and"}, {"rules", {std::move(first), std::move(second)}}};
}

}  // namespace

std::string_view dns_strategy(options::IpMode mode) {
  switch (mode) {
    case options::IpMode::ipv4: return "ipv4_only";
    case options::IpMode::ipv6: return "ipv6_only";
    case options::IpMode::dual: return "prefer_ipv4";
  }
  return "ipv4_only";
}

json::Value socks_outbound(const options::TunOptions& o, std::string_view tag, std::uint16_t port) {
  json::Value out = {
      {"type", "socks"}, {"tag", tag}, {"server", kLocalEngine}, {"server_port", port}, {"version", "5"}};
  if (o.socksAuth) {
    out["username"] = o.socksAuth->user;
    out["password"] = o.socksAuth->pass;
  }
  return out;
}

json::Value tun_addresses(bool ipv6) {
  json::Value out = {kTunAddress4};
  if (ipv6) out.push_back(kTunAddress6);
  return out;
}

// The blocks hold a single address each, so the prefix is the full length of its family: /32 for
// IPv4, /128 for IPv6.
std::vector<std::string> route_exclude_addresses(const std::vector<std::string>& bypass_ips) {
  std::vector<std::string> out;
  for (const std::string& entry : bypass_ips) {
    if (const auto address = rules::parse_ip_trimmed(entry))
      out.push_back(ip::to_string(*address) + (address->v6 ? "/128" : "/32"));
  }
  return out;
}

json::Value tun_inbound(std::string_view interface_name, std::uint32_t mtu, bool ipv6,
                        const std::vector<std::string>& bypass_ips) {
  json::Value inbound = {{"type", "tun"},
                         {"tag", "tun-in"},
                         {"interface_name", interface_name},
                         {"address", tun_addresses(ipv6)},
                         {"mtu", mtu},
                         {"auto_route", true},
                         {"strict_route", true},
                         {"stack", "mixed"},
                         {"endpoint_independent_nat", true},
                         {"udp_timeout", "5m"}};
  if (const auto excluded = route_exclude_addresses(bypass_ips); !excluded.empty())
    inbound["route_exclude_address"] = excluded;
  return inbound;
}

std::vector<std::string> engine_path_regex(const std::vector<std::string>& core_paths) {
  std::vector<std::string> out;
  out.reserve(core_paths.size());
  // Anchored at both ends, so another program with the same file name in a different folder does
  // not count as the engine.
  for (const std::string& path : core_paths) out.push_back("(?i)^" + rules::escape_regex(path) + "$");
  return out;
}

json::Value singbox_dns_server(const dns::DnsServer& server, std::string_view tag) {
  // Indexed by the numeric value of DnsKind, so its enumerators must keep this order, starting
  // from 0.
  static constexpr std::string_view kTypes[] = {"udp", "tcp", "https"};
  json::Value out = {{"type", kTypes[static_cast<std::size_t>(server.kind)]},
                     {"tag", tag},
                     {"server", server.host},
                     {"server_port", server.port}};
  if (server.kind == dns::DnsKind::doh) out["path"] = server.path;
  if (!ip::is_literal(server.host)) out["domain_resolver"] = "dns-direct";
  return out;
}

json::Value build_singbox_tun_config(const options::TunOptions& o) {
  using options::SplitMode;
  const std::vector<std::string> engines = engine_path_regex(o.corePaths);
  const std::vector<std::string> apps = app_path_regex(o.apps);
  const std::optional<std::string> games = o.gamesPort ? std::optional(game_process_regex()) : std::nullopt;
  const std::vector<std::string> bypass = route_exclude_addresses(o.bypassIps);
  std::vector<std::string> proxy_blocks;
  for (const std::string& entry : o.proxyCidrs)
    if (auto block = normalize_cidr(entry)) proxy_blocks.push_back(std::move(*block));

  json::Value rules = json::Value::array();
  // Sniffing comes first because the DNS rule below matches on the protocol it detects.
  rules.push_back({{"action", "sniff"}});
  // The engines' own connections leave directly. Without this rule they would be captured, sent
  // back to the local SOCKS port and go round in a loop.
  if (!engines.empty()) rules.push_back({{"process_path_regex", engines}, {"outbound", "direct"}});
  rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
  if (!bypass.empty()) rules.push_back({{"ip_cidr", bypass}, {"outbound", "direct"}});
  if (proxy_blocks.empty()) {
    rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  } else {
    json::Value rule = logical_and({{"ip_is_private", true}}, {{"ip_cidr", proxy_blocks}, {"invert", true}});
    rule["outbound"] = "direct";
    rules.push_back(std::move(rule));
  }
  std::string_view final_outbound = "proxy";
  if (o.split == SplitMode::only && !apps.empty()) {
    if (games) {
      // A game gets the games port only when it is also among the chosen applications. This
      // narrower rule has to stand before the general one, which would otherwise take the game to
      // "proxy".
      json::Value rule = logical_and({{"process_path_regex", apps}}, {{"process_path_regex", {*games}}});
      rule["outbound"] = "games";
      rules.push_back(std::move(rule));
    }
    rules.push_back({{"process_path_regex", apps}, {"outbound", "proxy"}});
    final_outbound = "direct";
  } else {
    // This branch also serves the `only` mode with no usable application, where everything else
    // goes to "proxy". In bypass mode the direct rule stands before the games rule, so a game
    // listed among the applications stays direct.
    if (o.split == SplitMode::bypass && !apps.empty())
      rules.push_back({{"process_path_regex", apps}, {"outbound", "direct"}});
    if (games) rules.push_back({{"process_path_regex", {*games}}, {"outbound", "games"}});
  }

  json::Value outbounds = {socks_outbound(o, "proxy", o.socksPort), {{"type", "direct"}, {"tag", "direct"}}};
  if (o.gamesPort) outbounds.push_back(socks_outbound(o, "games", *o.gamesPort));

  json::Value route = {{"rules", std::move(rules)}, {"final", final_outbound}, {"auto_detect_interface", true}};
  json::Value dns = {
      {"servers", {{{"type", "udp"}, {"tag", "xray-dns"}, {"server", kLocalEngine}, {"server_port", o.dnsPort}}}},
      {"final", "xray-dns"},
      {"strategy", o.ipv6 ? dns_strategy(o.ipMode) : "ipv4_only"}};
  // Applications that bypass the tunnel also get their names from the direct DNS server, so
  // lookups take the same way as the traffic. A server text that does not parse leaves the whole
  // block out, and every lookup stays with "xray-dns".
  if (o.split == SplitMode::bypass && !apps.empty() && o.directDns) {
    if (const auto server = dns::parse_direct_dns_server(*o.directDns)) {
      dns["servers"].push_back(singbox_dns_server(*server, "direct-apps-dns"));
      route["default_domain_resolver"] = "xray-dns";
      json::Value dns_rules = {{{"process_path_regex", apps}, {"server", "direct-apps-dns"}}};
      // The process rule sees only lookups made by the applications themselves; the optional name
      // list sends its names to the same server whichever process asks.
      if (o.directDnsNames) {
        dns_rules.push_back({{"rule_set", {"direct-apps-names"}}, {"server", "direct-apps-dns"}});
        route["rule_set"] = {
            {{"type", "local"}, {"tag", "direct-apps-names"}, {"format", "source"}, {"path", *o.directDnsNames}}};
      }
      dns["rules"] = std::move(dns_rules);
    }
  }

  json::Value config = {{"log", {{"level", o.logLevel}, {"timestamp", true}}},
                        {"dns", std::move(dns)},
                        {"inbounds", {tun_inbound(o.interfaceName, o.mtu, o.ipv6, o.bypassIps)}},
                        {"outbounds", std::move(outbounds)}};
  if (o.clashApi && o.clashApi->port != 0 && options::is_controller_secret(o.clashApi->secret)) {
    config["experimental"] = {
        {"clash_api",
         {{"external_controller", fmt::format("127.0.0.1:{}", o.clashApi->port)}, {"secret", o.clashApi->secret}}}};
    // Process lookup is switched on explicitly, so connections shown by the controller can carry
    // their program even when no rule matches on a process.
    route["find_process"] = true;
  }
  config["route"] = std::move(route);
  return config;
}

std::optional<std::string> normalize_cidr(std::string_view text) {
  const auto block = outbound::parse_cidr(text);
  if (!block) return std::nullopt;
  return ip::to_string(block->address) + "/" + std::to_string(block->prefix);
}

bool clash_api_usable(const options::ClashApi& api) {
  return api.port != 0 && options::is_controller_secret(api.secret);
}

}  // namespace singbox
