/*
 * Checks request fields and returns them cleaned, or a Failure whose message names the field or
 * quotes the entry. Address lists are cleaned entry by entry into one spelling, so that duplicates
 * can be found by plain comparison. check_tun_part combines the app and bypass checks and
 * overwrites the values a client may not choose, while check_client_exe tests a path against the
 * folder both before and after resolving it. No state is kept between calls.
 */
#include "service/base/validate.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/winpath.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "platform/base/windows_paths.hpp"

namespace validate {
namespace {

// Leaves the code at its default, invalid_options; check_rule_value builds its own Failure because
// it needs another code.
std::unexpected<Failure> refuse(std::string message) { return std::unexpected(Failure{.message = std::move(message)}); }

// Both bounds are inclusive: with 8 and 64, "deadbeef" passes and "deadbee" is too short.
bool is_hex_run(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return text::hex_digit_value(c) >= 0; });
}

// Capitals are missing because rule_passes lower-cases the text first.
bool is_geo_code_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '!' || c == '@';
}

bool rule_passes(std::string_view rule) {
  const std::string form = text::ascii_lower(text::trim(rule));
  if (form.size() <= 3) return true;
  if (form.starts_with("ext:")) return false;
  std::string_view code;
  if (form.starts_with("geosite:"))
    code = std::string_view(form).substr(8);
  else if (form.starts_with("geoip:"))
    code = std::string_view(form).substr(6);
  else
    return true;
  // " GeoSite:CN " becomes "geosite:cn" and its code "cn" passes; "geoip:" leaves an empty code,
  // which all_of alone would accept.
  return !code.empty() && std::all_of(code.begin(), code.end(), is_geo_code_byte);
}

bool is_forbidden_dns(const ip::Address& a) {
  // The whole 127 block is refused, but of the addresses starting with 0 only 0.0.0.0.
  if (!a.v6) return a.bytes[0] == 127 || (a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0);
  const bool zero_head = std::all_of(a.bytes.begin(), a.bytes.end() - 1, [](std::uint8_t b) { return b == 0; });
  return zero_head && (a.bytes[15] == 0 || a.bytes[15] == 1);  // :: and ::1
}

bool has_control_char(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = text::next_code_point(name, at);
    // Tests code points, not bytes: the second UTF-8 byte of "É" is 0x89, which a byte test would
    // take for a control character. next_code_point moves `at` forward, so the loop has no step of
    // its own.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// A list of at most `max` texts, each turned into its kept form by `clean` (none refuses it with
// "{field}: {entry}"), exact duplicates dropped, the first 64 kept.
template <class Clean>
Checked<std::vector<std::string>> check_address_list(std::string_view field, std::span<const std::string> entries,
                                                     Clean clean) {
  // Counts the entries as sent, so 1025 copies of one address fail although a single one would be
  // kept.
  if (entries.size() > kMaxListEntries) return refuse(fmt::format("{}: more than {}", field, kMaxListEntries));
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    std::optional<std::string> form = clean(entry);
    if (!form) return refuse(fmt::format("{}: {}", field, entry));
    // Later entries are still checked: a bad one fails the request even past the kept ones.
    if (kept.size() < kMaxKeptAddresses && std::find(kept.begin(), kept.end(), *form) == kept.end())
      kept.push_back(std::move(*form));
  }
  return kept;
}

}  // namespace

Checked<void> check_port_nonzero(std::string_view field, std::uint16_t port) {
  if (port == 0) return refuse(fmt::format("{}: port 0", field));
  return {};
}

Checked<void> check_local_auth(std::string_view field, const std::optional<options::LocalAuth>& auth) {
  if (!auth) return {};
  // The message names only the field, so the credentials sent are not repeated in it.
  if (!is_hex_run(auth->user, 8, 64) || !is_hex_run(auth->pass, 8, 64))
    return refuse(fmt::format("{}: bad credentials", field));
  return {};
}

Checked<void> check_rule_value(std::span<const std::string> rules) {
  for (const std::string& rule : rules)
    if (!rule_passes(rule)) return std::unexpected(Failure{.message = rule, .code = error_codes::Code::invalid_rule});
  return {};
}

Checked<std::vector<ip::Address>> check_allow_dns(std::span<const std::string> entries) {
  // Counted before duplicates are dropped: five copies of one address are refused.
  if (entries.size() > kMaxAllowDns) return refuse(fmt::format("allowDns: more than {}", kMaxAllowDns));
  std::vector<ip::Address> kept;
  for (const std::string& entry : entries) {
    const auto address = ip::parse_address(text::trim(entry));
    if (!address || is_forbidden_dns(*address)) return refuse(fmt::format("allowDns: {}", entry));
    if (std::find(kept.begin(), kept.end(), *address) == kept.end()) kept.push_back(*address);
  }
  return kept;
}

Checked<std::vector<std::string>> check_bypass_ips(std::span<const std::string> entries) {
  return check_address_list("bypassIps", entries, [](std::string_view entry) -> std::optional<std::string> {
    const auto address = ip::parse_address(text::trim(entry));
    if (!address) return std::nullopt;
    // Writing the parsed address back gives two spellings of one address the same text, which the
    // duplicate search relies on.
    return ip::to_string(*address);
  });
}

Checked<std::vector<std::string>> check_proxy_cidrs(std::span<const std::string> entries) {
  return check_address_list("proxyCidrs", entries,
                            [](std::string_view entry) { return singbox::normalize_cidr(entry); });
}

Checked<std::vector<std::string>> check_apps(std::span<const std::string> entries) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : entries) {
    std::string_view name = text::trim(entry);
    if (const std::size_t last = name.find_last_of("\\/"); last != std::string_view::npos) name.remove_prefix(last + 1);
    name = text::trim(name);
    if (name.empty()) continue;
    if (text::char_count(name) > kMaxAppNameChars || has_control_char(name))
      return refuse(fmt::format("apps: {}", name));
    // The set holds the lower-cased form and the list the first spelling: "App.exe" followed by
    // "APP.EXE" keeps "App.exe".
    if (seen.insert(text::ascii_lower(name)).second) kept.emplace_back(name);
  }
  // Unlike the address limits, this one counts distinct names, so 300 entries naming the same
  // program pass.
  if (kept.size() > kMaxApps) return refuse(fmt::format("apps: more than {}", kMaxApps));
  return kept;
}

Checked<options::TunPart> check_tun_part(options::TunPart tun, std::vector<std::string> core_paths) {
  // Set whatever the client sent. `tun` is a copy, so the caller's record stays as it was.
  tun.interfaceName = std::string(kTunnelAlias);
  auto apps = check_apps(tun.apps);
  if (!apps) return std::unexpected(apps.error());
  auto bypass = check_bypass_ips(tun.bypassIps);
  if (!bypass) return std::unexpected(bypass.error());
  tun.apps = std::move(*apps);
  tun.bypassIps = std::move(*bypass);
  tun.corePaths = std::move(core_paths);
  // An MTU out of range is corrected, not refused: 500 becomes 1280 and 65535 becomes 9000.
  tun.mtu = std::clamp(tun.mtu, kMinMtu, kMaxMtu);
  return tun;
}

std::string normalize_path(std::string_view path) { return winpath::normalize(path); }

bool is_exe_in_dir(std::string_view path, std::string_view dir) { return winpath::is_exe_in_dir(path, dir); }

std::optional<std::string> reject_network_path(std::string_view path) { return winpath::without_verbatim_prefix(path); }

std::optional<std::string> check_client_exe(const std::filesystem::path& drive_root, std::string_view path,
                                            std::string_view install_dir) {
  // A test of the path as sent, made before it is resolved, so one outside the folder is dropped
  // early.
  if (!is_exe_in_dir(path, install_dir)) return std::nullopt;
  // Resolving catches a link inside the folder that points elsewhere, and a name that only
  // looked like it was in the folder.
  const auto resolved = platform::canonical_windows_path(drive_root, path);
  if (!resolved) return std::nullopt;
  auto local = reject_network_path(*resolved);
  if (!local || !is_exe_in_dir(*local, install_dir)) return std::nullopt;
  // Returns the resolved path, not the client's spelling.
  return local;
}

bool check_user_sid(std::string_view sid) {
  if (sid.size() < 9 || !(sid.starts_with("S-1-5-21-") || sid.starts_with("S-1-12-1-"))) return false;
  std::string_view rest = sid.substr(9);
  std::size_t parts = 0;
  while (true) {
    const std::size_t dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    // An empty part means a doubled or trailing dash, or nothing after the prefix. Ten digits at
    // most keep `value` far from overflowing 64 bits, so the range test below is reliable.
    if (part.empty() || part.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // "S-1-5-21-1-2-3-1001" leaves 1, 2, 3 and 1001 after the prefix, which makes four parts and
  // passes.
  return parts >= 2 && parts <= 14;
}

Checked<repair_fix::RepairFix> parse_repair_code(std::string_view text) {
  // The DNS flush needs no rights: the desktop program runs it itself.
  if (auto fix = repair_fix::from_name(text); fix && repair_fix::needs_service(*fix)) return *fix;
  // Cuts by characters, so a long text is shortened without splitting a multi-byte one.
  return refuse(fmt::format("repair: {}", text::take_chars(text, 40)));
}

}  // namespace validate
