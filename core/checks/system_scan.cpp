/*
 * Turns facts already collected about a Windows system (services, hosts file, proxies, VPN
 * connections) into findings for a report. Nothing here queries the system: the caller passes in
 * the raw data, each check returns its findings or nothing, and order_findings and write_report
 * arrange and serialise what was gathered. The hosts check takes more steps: watch_list builds the
 * domains of interest, read_hosts scans the file's bytes against them, and hosts_finding decides
 * whether the scan is worth reporting.
 */
#include "core/checks/system_scan.hpp"

#include <algorithm>
#include <array>

#include "core/base/stable_sort.hpp"
#include "core/base/text.hpp"
#include "core/checks/status_feed.hpp"

namespace system_scan {
namespace {

struct SecurityRow {
  // Must be lower case, because security_product lowers the service name and then compares for
  // equality.
  std::string_view service;
  Product product;
};
constexpr SecurityRow kSecurityProducts[] = {
    {"kavfs", {"Kaspersky", true}},
    {"klnagent", {"Kaspersky", true}},
    {"ksde", {"Kaspersky", true}},
    {"ksdeui", {"Kaspersky", true}},
    {"spider", {"Dr.Web", true}},
    {"dwnetfilter", {"Dr.Web", true}},
    {"ekrn", {"ESET", false}},
    {"avast! antivirus", {"Avast", false}},
    {"aswbidsagent", {"Avast", false}},
    {"avg! antivirus", {"AVG", false}},
    {"avgsvc", {"AVG", false}},
    {"bdservicehost", {"Bitdefender", false}},
    {"vsserv", {"Bitdefender", false}},
    {"mbamservice", {"Malwarebytes", false}},
    {"mcapexe", {"McAfee", false}},
    {"mfefire", {"McAfee", false}},
    {"nortonsecurity", {"Norton", false}},
    {"sophoshealth", {"Sophos", false}},
    {"wrsvc", {"Webroot", false}},
    {"cmdagent", {"Comodo", false}},
    {"zhudongfangyu", {"360 Total Security", false}},
};

// The popular services' domains: YouTube with its video and image hosts, Google with its static
// and API hosts, Discord, Telegram, WhatsApp, Instagram, Facebook, X, ChatGPT, Claude, GitHub,
// Spotify, Twitch, Steam, Microsoft with Windows Update, Cloudflare with its DNS host, Google's
// public DNS.
constexpr std::array<std::string_view, 38> kPopularDomains = {
    "youtube.com",        "youtu.be",       "googlevideo.com",   "ytimg.com",
    "google.com",         "gstatic.com",    "googleapis.com",    "discord.com",
    "discord.gg",         "discordapp.com", "discordapp.net",    "discord.media",
    "telegram.org",       "t.me",           "telegram.me",       "whatsapp.com",
    "whatsapp.net",       "instagram.com",  "cdninstagram.com",  "facebook.com",
    "fbcdn.net",          "x.com",          "twitter.com",       "twimg.com",
    "chatgpt.com",        "openai.com",     "claude.ai",         "anthropic.com",
    "github.com",         "spotify.com",    "twitch.tv",         "steampowered.com",
    "steamcommunity.com", "microsoft.com",  "windowsupdate.com", "cloudflare.com",
    "one.one.one.one",    "dns.google",
};

// The size is the 2 web domains plus the 38 popular ones. Being built at compile time, a list that
// grows past 40 fails to compile; one that shrinks would leave empty entries at the end.
constexpr std::array<std::string_view, 40> kWatchedDomains = [] {
  std::array<std::string_view, 40> all{};
  std::size_t i = 0;
  for (const auto d : status_feed::WEB_DOMAINS) all[i++] = d;
  for (const auto d : kPopularDomains) all[i++] = d;
  return all;
}();

// Lower case, like the proxy variables below, since names are lowered before the lookup.
constexpr std::string_view kLoopbackAliases[] = {"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback",
                                                 "broadcasthost"};
constexpr std::string_view kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The pieces of a line between runs of white space.
std::vector<std::string_view> split_white(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    // next_code_point moves pos past the character, so its start is saved first; a piece ends
    // where the white space begins.
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(line, pos);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// True when the name is a watched domain or a subdomain of one. The name is lowered here but the
// watch entries are not, so they must already be lower case, as watch_list makes them.
bool matches_watch(std::string_view name, std::span<const std::string> watch) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const std::string lower = text::to_lower(name);
  for (const std::string& domain : watch) {
    // An empty entry would equal a name made only of dots, which is empty after the stripping
    // above.
    if (domain.empty()) continue;
    if (lower == domain) return true;
    if (lower.size() > domain.size() && lower.ends_with(domain) && lower[lower.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

// The first `n` characters (code points) of `s`.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) (void)text::next_code_point(s, pos);
  return s.substr(0, pos);
}

SystemFinding finding(SystemFindingKind kind, bool severe, std::vector<std::string> items) {
  // Read before the items are moved from. Findings built here have a count equal to their number
  // of items; the hosts finding sets its own count instead.
  const std::uint64_t count = items.size();
  return {.kind = kind, .severe = severe, .items = std::move(items), .count = count};
}

}  // namespace

std::string write_report(const SystemCheckReport& report) {
  json::Writer out;
  out.begin_object();
  out.key("findings");
  out.begin_array();
  for (const SystemFinding& f : report.findings) {
    out.begin_object();
    out.key("kind");
    // The enumerator's value is the index into the name table, so the two must keep the same
    // order.
    out.string(kSystemFindingKindNames[static_cast<std::size_t>(f.kind)]);
    out.key("severe");
    out.boolean(f.severe);
    out.key("items");
    out.begin_array();
    for (const std::string& item : f.items) out.string(item);
    out.end_array();
    out.key("count");
    out.unsigned_integer(f.count);
    out.end_object();
  }
  out.end_array();
  out.key("repairs");
  out.begin_array();
  for (const auto fix : report.repairs) out.string(repair_fix::name(fix));
  out.end_array();
  out.end_object();
  return out.take();
}

std::optional<Product> security_product(std::string_view service_name) {
  const std::string name = text::to_lower(text::trim(service_name));
  // Accepts "avp" alone or followed by a digit, so versioned names such as "avp21" match while
  // "avpx" does not.
  if (name == "avp" || (name.size() > 3 && name.starts_with("avp") && is_ascii_digit(name[3])))
    return Product{"Kaspersky", true};
  if (name.size() >= 5 && name.starts_with("drweb")) return Product{"Dr.Web", true};
  // Table rows match the whole name; only the two families handled above are recognised by prefix.
  for (const SecurityRow& row : kSecurityProducts)
    if (row.service == name) return row.product;
  return std::nullopt;
}

std::vector<SystemFinding> security_findings(std::span<const std::string> running_services) {
  std::vector<Product> products;
  for (const std::string& service : running_services) {
    const auto product = security_product(service);
    if (!product) continue;
    // Several services can belong to one product, which is to appear once. The product name is the
    // key, not the service name.
    if (std::ranges::none_of(products, [&](const Product& p) { return p.name == product->name; }))
      products.push_back(*product);
  }
  // Severe products first, then by name, so the result does not depend on the order in which the
  // services were listed.
  std::ranges::sort(products, [](const Product& a, const Product& b) {
    if (a.severe != b.severe) return a.severe;
    return a.name < b.name;
  });
  std::vector<SystemFinding> out;
  for (const Product& p : products)
    out.push_back(
        {.kind = SystemFindingKind::security, .severe = p.severe, .items = {std::string(p.name)}, .count = 1});
  return out;
}

// One finding covers all the installed services, and a single active one makes it severe.
std::optional<SystemFinding> dpi_finding(std::span<const DpiService> installed) {
  if (installed.empty()) return std::nullopt;
  std::vector<std::string> labels;
  bool active = false;
  for (const DpiService& s : installed) {
    // Only neighbours are compared, so services sharing a label become one item when the input
    // lists them next to each other.
    if (labels.empty() || labels.back() != s.label) labels.emplace_back(s.label);
    active = active || s.active;
  }
  return finding(SystemFindingKind::dpi, active, std::move(labels));
}

bool is_discord_version_folder(std::string_view name) { return text::starts_with_ascii_ci(name, "app-"); }

std::optional<SystemFinding> drover_finding(std::vector<std::string> paths) {
  if (paths.empty()) return std::nullopt;
  return finding(SystemFindingKind::drover, false, std::move(paths));
}

// The span refers to a constant array, so it stays valid for the life of the program.
std::span<const std::string_view> watched_domains() { return kWatchedDomains; }

std::vector<std::string> watch_list(std::optional<std::string_view> subscription_host) {
  std::vector<std::string> out(kWatchedDomains.begin(), kWatchedDomains.end());
  // Lowered to meet the requirement of matches_watch. An absent or empty host adds nothing.
  if (subscription_host && !subscription_host->empty()) out.push_back(text::to_lower(*subscription_host));
  return out;
}

// Scans the file line by line. The result holds two different figures: count covers each entry
// that is not purely loopback, while items lists only entries naming a watched domain, up to
// kHostsItems.
HostsScan read_hosts(std::string_view bytes, std::span<const std::string> watch) {
  // Cut to the cap before the conversion, so a character split at the cap becomes valid text too.
  // The line views below point into this string.
  const std::string content = text::to_valid_utf8(bytes.substr(0, std::min(bytes.size(), kHostsReadCap)));
  HostsScan scan;
  std::string_view rest = content;
  while (!rest.empty()) {
    // A last line without a line feed ends at the end of the text; the second min keeps the
    // removal below within bounds.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // Everything from the first # on is a comment, even after an entry.
    line = line.substr(0, std::min(line.find('#'), line.size()));
    const auto pieces = split_white(line);
    // An entry needs an address and at least one name, so blank and comment lines drop out here.
    if (pieces.size() < 2) continue;
    const auto names = std::span(pieces).subspan(1);
    // Judged by the names alone, not by the address. One name that is not an alias is enough to
    // keep the line.
    const bool loopback_only = std::ranges::all_of(names, [](std::string_view n) {
      return std::ranges::find(kLoopbackAliases, text::to_lower(n)) != std::end(kLoopbackAliases);
    });
    if (loopback_only) continue;
    ++scan.count;
    // Placed after the increment, so entries continue to be counted once the list of examples is
    // full.
    if (scan.items.size() >= kHostsItems) continue;
    if (std::ranges::none_of(names, [&](std::string_view n) { return matches_watch(n, watch); })) continue;
    std::string item(pieces[0]);
    for (const auto name : names) {
      item += ' ';
      item += name;
    }
    // One character is given up for the ellipsis, so a shortened item is exactly kHostsItemChars
    // long.
    if (text::char_count(item) > kHostsItemChars) item = std::string(first_chars(item, kHostsItemChars - 1)) + "…";
    scan.items.push_back(std::move(item));
  }
  return scan;
}

std::optional<SystemFinding> hosts_finding(const HostsScan& scan) {
  // Entries that name no watched domain give no finding, however many were counted.
  if (scan.items.empty()) return std::nullopt;
  return SystemFinding{.kind = SystemFindingKind::hosts, .severe = false, .items = scan.items, .count = scan.count};
}

std::optional<SystemFinding> winhttp_finding(std::uint32_t access_type, std::string_view proxy) {
  // The proxy text matters only for the named-proxy access type, and a blank one counts as no
  // proxy.
  if (access_type != kWinHttpNamedProxy || text::trim(proxy).empty()) return std::nullopt;
  return finding(SystemFindingKind::winhttp_proxy, false, {std::string(proxy)});
}

std::optional<SystemFinding> vpn_finding(std::span<const RasEntry> connections) {
  std::vector<std::string> names;
  for (const RasEntry& c : connections) {
    if (!text::iequals_ascii(c.device_type, "vpn") || c.name.empty()) continue;
    // Drops a repeated name only when it directly follows the same name; the order of the
    // connections is kept.
    if (names.empty() || names.back() != c.name) names.push_back(c.name);
  }
  if (names.empty()) return std::nullopt;
  return finding(SystemFindingKind::vpn_connection, true, std::move(names));
}

std::vector<std::string> proxy_variables(std::span<const std::pair<std::string, std::string>> environment) {
  std::vector<std::string> names;
  for (const auto& [name, value] : environment) {
    if (std::ranges::find(kProxyVariables, text::to_lower(name)) == std::end(kProxyVariables)) continue;
    if (text::trim(value).empty()) continue;
    // The name keeps its original case, so HTTP_PROXY and http_proxy remain two entries. The value
    // is tested but not passed on.
    names.push_back(name);
  }
  // unique removes only adjacent repeats, so the names must be sorted first.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<SystemFinding> proxy_env_finding(std::vector<std::string> names) {
  if (names.empty()) return std::nullopt;
  return finding(SystemFindingKind::proxy_env, false, std::move(names));
}

std::optional<SystemFinding> browser_finding(std::vector<std::string> entries) {
  if (entries.empty()) return std::nullopt;
  return finding(SystemFindingKind::browser_proxy, false, std::move(entries));
}

void order_findings(std::vector<SystemFinding>& findings) {
  // Severe (key 0) before the rest (key 1), the collection order kept within each.
  ordering::stable_sort_by(findings, [](const SystemFinding& f) { return f.severe ? 0 : 1; });
}

// The DNS flush comes first and the Winsock reset last; the WinHTTP reset is offered only when the
// caller reports such a proxy.
std::vector<repair_fix::RepairFix> offered_repairs(bool winhttp_proxy) {
  using repair_fix::RepairFix;
  std::vector<RepairFix> out{RepairFix::dns_flush};
  if (winhttp_proxy) out.push_back(RepairFix::winhttp_proxy_reset);
  out.push_back(RepairFix::time_resync);
  out.push_back(RepairFix::winsock_reset);
  return out;
}

}  // namespace system_scan
