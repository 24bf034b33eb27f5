#pragma once
// sing-box documents of the TUN front, and the process patterns its route rules (and those of the
// sing-box proxy document) match programs with.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/options.hpp"
#include "core/model/outbound.hpp"
#include "core/routing/dns.hpp"

namespace singbox {

// One case-insensitive `process_path_regex` pattern per distinct application, in order of first
// appearance; entries that name no program give nothing.
std::vector<std::string> app_path_regex(const std::vector<std::string>& apps);

// One pattern that matches every executable of the built-in games list and the extra names.
std::string game_process_regex();

// The built-in games list as compiled in: three comment lines, then one name per line, CR LF.
std::string_view games_list_text();

// The complete TUN front document that hands the machine's traffic to the engine's local SOCKS
// port. Never fails: unusable options leave their part of the document out.
json::Value build_singbox_tun_config(const options::TunOptions& options);

// The one name of an empty "direct-apps-names" rule set: sing-box refuses a rule without names.
inline constexpr std::string_view kDirectAppsPlaceholder = "direct-apps.invalid";
// The "direct-apps-names" rule set in sing-box's source format, compact, keys in byte order:
// {"rules":[{"domain":[...]}],"version":2}; the names as given, the placeholder for none.
std::string direct_apps_rule_set_text(const std::vector<std::string>& names);

// A SOCKS 5 outbound to the local engine on 127.0.0.1, with the TUN options' credentials.
json::Value socks_outbound(const options::TunOptions& options, std::string_view tag, std::uint16_t port);

// The TUN adapter's addresses: the IPv4 one, and the IPv6 one when asked for.
json::Value tun_addresses(bool ipv6);
// Bypassed addresses as /32 or /128 blocks; entries that are not plain addresses are dropped.
std::vector<std::string> route_exclude_addresses(const std::vector<std::string>& bypass_ips);
// The TUN inbound "tun-in" shared by the TUN front and the proxy document.
json::Value tun_inbound(std::string_view interface_name, std::uint32_t mtu, bool ipv6,
                        const std::vector<std::string>& bypass_ips);
// The sing-box DNS strategy of an IP family policy.
std::string_view dns_strategy(options::IpMode mode);
// One case-insensitive whole-path pattern per engine executable, in order.
std::vector<std::string> engine_path_regex(const std::vector<std::string>& core_paths);
// One element of the `servers` list of a sing-box `dns` object; a server named by host is
// resolved through "dns-direct".
json::Value singbox_dns_server(const dns::DnsServer& server, std::string_view tag);

// outbound::parse_cidr written back in standard form: "address/prefix".
std::optional<std::string> normalize_cidr(std::string_view text);

// The TUN front's controller is enabled only with a port and a secret of 32 to 128 hexadecimal
// digits: a weaker one would let any local program list and close every connection.
bool clash_api_usable(const options::ClashApi& api);

}  // namespace singbox
