#pragma once
// LAN-VPN products whose adapters and service programs the kill switch lets through: which kinds
// there are, how their adapters and service executables are recognised, and one detection pass.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/service_manager.hpp"
#include "platform/system/interface_table.hpp"

namespace svc_base {

// The position is the kind's number.
enum class LanVpnKind : std::uint8_t { Radmin, Hamachi, Zerotier, Tailscale };

enum class ExeRule : std::uint8_t { Exactly, PrefixAndExe };

struct KindInfo {
  LanVpnKind kind;
  std::string_view name;          // as requests and the state file write it
  std::string_view adapter_text;  // found in the lower-cased adapter description
  std::string_view service;       // the Windows service that runs the product
  ExeRule exe_rule;
  std::string_view exe_name;      // lower case; with PrefixAndExe the prefix before ".exe"
};

inline constexpr std::array<KindInfo, 4> kKinds{{
    {LanVpnKind::Radmin, "radmin", "radmin vpn", "RvControlSvc", ExeRule::Exactly, "rvcontrolsvc.exe"},
    {LanVpnKind::Hamachi, "hamachi", "hamachi", "Hamachi2Svc", ExeRule::Exactly, "hamachi-2.exe"},
    {LanVpnKind::Zerotier, "zerotier", "zerotier", "ZeroTierOneService", ExeRule::PrefixAndExe, "zerotier-one"},
    {LanVpnKind::Tailscale, "tailscale", "tailscale", "Tailscale", ExeRule::Exactly, "tailscaled.exe"},
}};

const KindInfo& info(LanVpnKind kind);
std::string_view kind_name(LanVpnKind kind);
// Exactly one of the lower-case names; absent for anything else.
std::optional<LanVpnKind> kind_from_name(std::string_view name);

// One row of the interface table that is not a filter interface.
struct Adapter {
  std::string alias;
  std::string description;
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  std::uint32_t type = 0;
  bool operator==(const Adapter&) const = default;
};

struct AdapterId {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  bool operator==(const AdapterId&) const = default;
};

struct LanVpnDetection {
  std::vector<std::string> service_executables;  // Windows paths, at most one per kind, request order
  std::vector<AdapterId> adapters;               // each pair once, kinds in request order, table order within
  std::vector<std::string> report;               // one line per requested kind
  bool operator==(const LanVpnDetection&) const = default;
};

// Where the detection looks.
struct Probes {
  platform::InterfaceTable& interfaces;
  platform::ServiceManager& services;
  // Where the services' Windows paths are found.
  const std::filesystem::path& drive_root;
};

// The interface table is read once whatever the number of kinds; with no kinds nothing is read.
// Never fails as a whole: what cannot be read leaves its part empty.
LanVpnDetection detect_lan_vpns(std::span<const LanVpnKind> kinds, const Probes& probes);

// The description (compared lower-cased) or, for tailscale, the alias (ASCII case ignored).
bool kind_of_adapter(LanVpnKind kind, std::string_view description, std::string_view alias);

// The program path of a service's configured command line: the quoted part when it starts with a
// quote (to the end without a closing one), otherwise up to and including the first ".exe" in
// any case. Trimmed. Absent for an unquoted text without ".exe". The command line comes from
// another product's configuration: any text is accepted.
std::optional<std::string> executable_from_command_line(std::string_view command_line);

// The path is a drive path ("X:\..."), ends with ".exe", holds no '%', its file name matches the
// kind, and the file exists (through the drive root).
bool accepted_service_executable(const std::filesystem::path& drive_root, LanVpnKind kind, std::string_view path);

// The accepted service executable of a kind, through the service manager; absent on any failure.
std::optional<std::string> service_executable(LanVpnKind kind, platform::ServiceManager& services,
                                              const std::filesystem::path& drive_root);

}  // namespace svc_base
