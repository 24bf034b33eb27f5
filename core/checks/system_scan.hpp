#pragma once
// The Windows system check's findings and the pure readers behind them: which running services
// are security products, which DPI tools are installed, which hosts-file lines redirect watched
// domains, which proxy variables are set, which RAS connections are VPNs; the order of the
// findings and the repairs offered beside them. The scan that gathers the machine's state lives in
// the desktop program; everything here is text in, findings out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/pipe/repair_fix.hpp"

namespace system_scan {

// Declared in collection order; the JSON form is the name.
enum class SystemFindingKind : std::uint8_t {
  security,
  dpi,
  drover,
  hosts,
  winhttp_proxy,
  vpn_connection,
  proxy_env,
  browser_proxy,
};
inline constexpr std::string_view kSystemFindingKindNames[] = {
    "security", "dpi", "drover", "hosts", "winhttp_proxy", "vpn_connection", "proxy_env", "browser_proxy"};
constexpr std::span<const std::string_view> names_of(SystemFindingKind) { return kSystemFindingKindNames; }

struct SystemFinding {
  SystemFindingKind kind = SystemFindingKind::security;
  bool severe = false;
  std::vector<std::string> items;  // never empty
  std::uint64_t count = 0;
  bool operator==(const SystemFinding&) const = default;
};

struct SystemCheckReport {
  std::vector<SystemFinding> findings;
  std::vector<repair_fix::RepairFix> repairs;
  bool operator==(const SystemCheckReport&) const = default;
};

// {"findings":[{"kind","severe","items","count"},…],"repairs":[…]}, keys in that order.
std::string write_report(const SystemCheckReport& report);

// --- Security products

struct Product {
  std::string_view name;
  bool severe = false;
  bool operator==(const Product&) const = default;
};
// The product a running service's name (trimmed, lower-cased) belongs to: "avp" or "avp" and a
// digit, and names beginning with "drweb", before the table of 21 service names; none otherwise.
std::optional<Product> security_product(std::string_view service_name);
// One finding per product, the first occurrence deciding its severity; severe first, then by name.
std::vector<SystemFinding> security_findings(std::span<const std::string> running_services);

// --- DPI tools

struct DpiTool {
  std::string_view service;
  std::string_view label;
};
inline constexpr DpiTool kDpiTools[] = {
    {"zapret", "zapret"},       {"winws", "zapret (winws)"},      {"GoodbyeDPI", "GoodbyeDPI"},
    {"WinDivert", "WinDivert"}, {"WinDivert14", "WinDivert 1.4"}, {"WinDivert1.4", "WinDivert 1.4"},
};
// An installed DPI service, in table order.
struct DpiService {
  std::string_view label;
  bool active = false;  // not stopped
};
// Adjacent equal labels count once; severe when any service is active.
std::optional<SystemFinding> dpi_finding(std::span<const DpiService> installed);

// --- Discord

inline constexpr std::string_view kDiscordFolders[] = {"Discord", "DiscordPTB", "DiscordCanary"};
inline constexpr std::string_view kDiscordInjectionFiles[] = {"version.dll", "drover.ini"};
// A version folder's name: "app-" in any case.
bool is_discord_version_folder(std::string_view name);
std::optional<SystemFinding> drover_finding(std::vector<std::string> paths);

// --- Hosts file

inline constexpr std::size_t kHostsReadCap = 1'048'576;
inline constexpr std::size_t kHostsItems = 10;
inline constexpr std::size_t kHostsItemChars = 80;
// The product's own domains, then the popular services', 40 in all.
std::span<const std::string_view> watched_domains();
// The watched domains, then the subscription host when it is not empty.
std::vector<std::string> watch_list(std::optional<std::string_view> subscription_host);
struct HostsScan {
  std::vector<std::string> items;  // at most 10, each at most 80 characters
  std::uint64_t count = 0;         // lines that map a name other than the loopback aliases
  bool operator==(const HostsScan&) const = default;
};
// The hosts file's bytes (invalid UTF-8 replaced): lines redirecting a watched domain or a
// subdomain of one ("address name…", cut to 79 characters and "…" beyond 80).
HostsScan read_hosts(std::string_view bytes, std::span<const std::string> watch);
std::optional<SystemFinding> hosts_finding(const HostsScan& scan);

// --- WinHTTP, RAS, environment, browsers

inline constexpr std::uint32_t kWinHttpNamedProxy = 3;
std::optional<SystemFinding> winhttp_finding(std::uint32_t access_type, std::string_view proxy);

struct RasEntry {
  std::string name;
  std::string device_type;
};
// Entries of device type "vpn" in any ASCII case with a name; adjacent duplicates once.
std::optional<SystemFinding> vpn_finding(std::span<const RasEntry> connections);

// Names of http_proxy, https_proxy and all_proxy in any case, as written, whose value is not
// blank; in byte order, duplicates once.
std::vector<std::string> proxy_variables(std::span<const std::pair<std::string, std::string>> environment);
std::optional<SystemFinding> proxy_env_finding(std::vector<std::string> names);

std::optional<SystemFinding> browser_finding(std::vector<std::string> entries);

// --- The report

// Severe findings first; the collection order otherwise.
void order_findings(std::vector<SystemFinding>& findings);
// dns_flush, winhttp_proxy_reset only after a WinHTTP proxy finding, time_resync, winsock_reset.
std::vector<repair_fix::RepairFix> offered_repairs(bool winhttp_proxy);

}  // namespace system_scan
