/*
 * Looks for known LAN VPN products by two independent signs: an installed service whose executable
 * passes the path checks, and network adapters whose texts match. detect_lan_vpns reads the
 * adapter table once, then tests each requested kind against it and against the service manager.
 * What differs between kinds comes from the kKinds table, except for the extra alias test for
 * Tailscale. A failed lookup counts as not found and never stops the other kinds.
 */
#include "service/base/lanvpn.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/text.hpp"
#include "platform/base/windows_paths.hpp"

namespace svc_base {
namespace {

// The table's texts are read up to their terminating zero, within the 257 characters of the
// system's buffer.
std::string table_text(std::string_view s) {
  if (const auto zero = s.find('\0'); zero != std::string_view::npos) s = s.substr(0, zero);
  return std::string(text::take_chars(s, 257));
}

std::vector<Adapter> read_adapters(platform::InterfaceTable& interfaces) {
  std::vector<Adapter> adapters;
  auto rows = interfaces.rows();
  if (!rows) return adapters;  // no table: no adapters, the services are still looked at
  for (const platform::InterfaceRow& row : *rows) {
    if (row.filter_interface) continue;
    adapters.push_back({table_text(row.alias), table_text(row.description), row.luid, row.index, row.type});
  }
  return adapters;
}

// The configuration must be of a plausible size before it is read.
constexpr std::uint32_t kMaxConfigBytes = 65536;

}  // namespace

// The enum value is the index, so kKinds must list its entries in enumerator order.
const KindInfo& info(LanVpnKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::string_view kind_name(LanVpnKind kind) { return info(kind).name; }

std::optional<LanVpnKind> kind_from_name(std::string_view name) {
  for (const KindInfo& k : kKinds)
    if (k.name == name) return k.kind;
  return std::nullopt;
}

bool kind_of_adapter(LanVpnKind kind, std::string_view description, std::string_view alias) {
  const KindInfo& k = info(kind);
  // Only the description is lowered here, so adapter_text must be lower case in the table to
  // match.
  if (text::to_lower(description).find(k.adapter_text) != std::string::npos) return true;
  return kind == LanVpnKind::Tailscale && text::iequals_ascii(alias, "tailscale");
}

std::optional<std::string> executable_from_command_line(std::string_view command_line) {
  const std::string_view line = text::trim(command_line);
  std::string_view path;
  if (line.starts_with('"')) {
    const std::string_view rest = line.substr(1);
    // Without a closing quote, find gives npos and the whole rest is taken as the path.
    path = rest.substr(0, rest.find('"'));
  } else {
    // ASCII lower-casing keeps every byte in place, so a position found in the copy holds in the line.
    const std::size_t exe = text::ascii_lower(line).find(".exe");
    if (exe == std::string::npos) return std::nullopt;
    // An unquoted path may hold spaces, so the cut is at the first ".exe" and not at a space:
    // C:\My App\a.exe -run gives C:\My App\a.exe.
    path = line.substr(0, exe + 4);
  }
  return std::string(text::trim(path));
}

bool accepted_service_executable(const std::filesystem::path& drive_root, LanVpnKind kind, std::string_view path) {
  // The first three characters, read as code points: a drive letter, ':' and '\'.
  std::size_t pos = 0;
  char32_t first3[3] = {};
  for (char32_t& c : first3) {
    if (pos >= path.size()) return false;
    // next_code_point moves pos forward, so a first character of several bytes still leaves ':'
    // and '\' in their places.
    c = text::next_code_point(path, pos);
  }
  if (first3[1] != U':' || first3[2] != U'\\') return false;
  if (text::char_count(path) < 4 || !ascii::ends_with_lowered(path, ".exe")) return false;
  if (path.find('%') != std::string_view::npos) return false;  // an unexpanded variable
  const std::size_t slash = path.find_last_of("\\/");
  // The third character is known to be a backslash, so a separator is always found. Lowering the
  // name means exe_name must be lower case in the table.
  const std::string file = text::to_lower(path.substr(slash + 1));
  const KindInfo& k = info(kind);
  const bool name_ok =
      k.exe_rule == ExeRule::Exactly ? file == k.exe_name : file.starts_with(k.exe_name) && file.ends_with(".exe");
  if (!name_ok) return false;
  const auto native = platform::native_path(drive_root, path);
  std::error_code ec;
  // With the error code overload a failed look at the disk answers false instead of throwing.
  return native && std::filesystem::exists(*native, ec);
}

std::optional<std::string> service_executable(LanVpnKind kind, platform::ServiceManager& services,
                                              const std::filesystem::path& drive_root) {
  const std::string_view service = info(kind).service;
  auto size = services.config_size(service);
  // The reported size is passed on to the query, so zero and anything above 65536 bytes are
  // refused first.
  if (!size || *size < 1 || *size > kMaxConfigBytes) return std::nullopt;
  auto config = services.query_config(service, *size);
  if (!config) return std::nullopt;
  auto path = executable_from_command_line(config->binary_path_name);
  if (!path || !accepted_service_executable(drive_root, kind, *path)) return std::nullopt;
  return path;
}

LanVpnDetection detect_lan_vpns(std::span<const LanVpnKind> kinds, const Probes& probes) {
  LanVpnDetection found;
  if (kinds.empty()) return found;
  const std::vector<Adapter> adapters = read_adapters(probes.interfaces);
  for (const LanVpnKind kind : kinds) {
    std::optional<std::string> exe = service_executable(kind, probes.services, probes.drive_root);
    std::size_t matched = 0;
    for (const Adapter& a : adapters) {
      const bool lan_type = a.type == platform::kIfTypeEthernet || a.type == platform::kIfTypePropVirtual;
      if (!lan_type || !kind_of_adapter(kind, a.description, a.alias)) continue;
      ++matched;
      const AdapterId id{a.luid, a.index};
      // An adapter matching two kinds is listed once, though it counts in the report line of both.
      if (std::ranges::find(found.adapters, id) == found.adapters.end()) found.adapters.push_back(id);
    }
    const std::string_view name = kind_name(kind);
    if (exe)
      found.report.push_back(fmt::format("{}: service + {} adapter(s)", name, matched));
    else if (matched > 0)
      found.report.push_back(fmt::format("{}: {} adapter(s), no service", name, matched));
    else
      found.report.push_back(fmt::format("{}: not found", name));
    if (exe) found.service_executables.push_back(std::move(*exe));
  }
  return found;
}

}  // namespace svc_base
