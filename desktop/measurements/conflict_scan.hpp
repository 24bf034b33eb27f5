#pragma once
// Other VPN clients, proxy tools and DPI tools that fight with the program's engines, and a system
// proxy that is not the program's own: found in the process list and the Internet Settings, and
// ended or switched off on the user's word.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system/exe_resources.hpp"
#include "platform/system/process.hpp"
#include "platform/system/process_table.hpp"

namespace json {
class Writer;
}
namespace platform {
class Registry;
class Wininet;
}  // namespace platform

namespace measurements {

// The executables of the clients that conflict, lower-case, in the order they are compared. xray,
// sing-box and mihomo are the program's own engines too: those are told apart by id and folder.
inline constexpr std::array<std::string_view, 29> kConflictingClients = {
    "xray.exe",       "sing-box.exe",   "v2rayn.exe",     "nekoray.exe",     "nekobox.exe",      "throne.exe",
    "hiddify.exe",    "hiddifycli.exe", "clash.exe",      "clash-verge.exe", "verge-mihomo.exe", "mihomo.exe",
    "flclash.exe",    "happ.exe",       "v2raytun.exe",   "wireguard.exe",   "openvpn.exe",      "openvpn-gui.exe",
    "amneziavpn.exe", "outline.exe",    "winws.exe",      "goodbyedpi.exe",  "psiphon3.exe",     "protonvpn.exe",
    "nordvpn.exe",    "expressvpn.exe", "windscribe.exe", "warp-svc.exe",    "adguardsvc.exe"};

// The machine's processes and executables as the scans and the application list read them. The
// program registers the system's with the application handle; tests register recorded ones.
struct MachineProcesses {
  std::shared_ptr<const platform::ProcessTable> table;
  std::shared_ptr<const platform::ProcessFacilities> processes;
  std::shared_ptr<const platform::ExeResources> resources;
};

// The system's: /proc, signals, and executables without resources.
MachineProcesses system_machine_processes(bool elevated_start);

// The name equals one of the conflicting clients after ASCII lower-casing (no prefix or part).
bool is_conflicting_client(std::string_view name);

// The path lies inside the folder: both ASCII lower-cased, the folder's text followed by "\" or
// "/" (a folder text that already ends in one needs no second). A sibling that only begins with
// the folder's text ("…\cores-old\xray.exe") is not inside.
bool inside_folder(std::string_view path, std::string_view folder);

// Processes running a conflicting client, sorted by their ASCII-lower-cased names (byte order,
// stable); this process, the `ignored` ids and processes whose executable lies in the cores
// folder are left out. A process whose path cannot be read is kept: nothing proves it ours.
std::vector<platform::ProcessEntry> detect_proxy_clients(const MachineProcesses& machine,
                                                         std::span<const std::uint32_t> ignored,
                                                         std::string_view cores_folder);

// What the program itself runs: its engines' ids (the running engine's, then the temporary
// ones') and the server text its system-proxy mode writes ("127.0.0.1:<port>").
struct ConflictContext {
  std::vector<std::uint32_t> ignored_pids;
  std::optional<std::string> own_proxy;
};

struct ConflictScan {
  std::vector<platform::ProcessEntry> processes;
  // The switched-on system proxy's text when it is not exactly the program's own.
  std::optional<std::string> foreign_proxy;
};

ConflictScan scan_conflicts(const MachineProcesses& machine, const platform::Registry& registry,
                            const ConflictContext& context, std::string_view cores_folder);

struct ConflictResolution {
  std::vector<std::string> killed;
  std::vector<std::pair<std::string, std::string>> failed;  // name, error text
  bool proxy_disabled = false;
};

// Scans again (an earlier report is not trusted), ends the detected processes whose ids are in
// `kill`, in detected order (other ids are ignored), and with `disable_proxy` switches a foreign
// proxy to direct (the server and bypass texts stay); a refused switch leaves proxy_disabled
// false.
ConflictResolution resolve_conflicts(const MachineProcesses& machine, platform::Wininet& wininet,
                                     const ConflictContext& context, std::string_view cores_folder,
                                     std::span<const std::uint32_t> kill, bool disable_proxy);

// {"processes":[{"pid":…,"name":…}],"foreignProxy":…|null}
void write_conflict_report(json::Writer& out, const ConflictScan& scan);
// {"killed":[…],"failed":[[name,text]],"proxyDisabled":…}
void write_conflict_resolution(json::Writer& out, const ConflictResolution& resolution);

}  // namespace measurements
