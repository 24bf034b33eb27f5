/*
 * Gathers the state of one machine through the handles in SystemCheckEnv and lets the system_scan
 * functions judge it. The helpers return plain facts, such as service states, paths or raw bytes,
 * and decide nothing about severity. run_system_check calls them in a fixed sequence, collects
 * what the judges return in a single vector and sorts it at the end. Helpers answer a failed
 * lookup with an empty or absent result, so one unreadable source doesn't stop the later steps.
 */
#include "desktop/measurements/system_check.hpp"

#include <fstream>
#include <utility>

#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/browser_extensions.hpp"

namespace system_check {
namespace {

using system_scan::SystemFinding;

// Lets each judge answer "nothing to report" with an empty optional; only a present finding
// reaches the list.
void add(std::vector<SystemFinding>& findings, std::optional<SystemFinding> finding) {
  if (finding) findings.push_back(std::move(*finding));
}

// Looks each known tool up by its service name. A service that can't be opened is left out
// entirely, while an installed but stopped one is listed with active = false.
std::vector<system_scan::DpiService> installed_dpi_tools(platform::ServiceControl& services) {
  std::vector<system_scan::DpiService> out;
  const auto manager = services.open_manager(platform::kScManagerConnect);
  if (!manager) return out;
  for (const system_scan::DpiTool& tool : system_scan::kDpiTools) {
    const auto service = services.open_service(*manager, tool.service, platform::kServiceQueryStatus);
    if (!service) continue;
    const auto status = services.query_status_ex(*service);
    // Everything except the stopped state counts as active, including a service still starting or
    // pausing. A failed status query gives active = false, yet the tool stays listed because its
    // service was opened.
    out.push_back({.label = tool.label, .active = status && status->state != platform::kServiceStopped});
  }
  return out;
}

// Keeps two forms of each path: the native one is used to look at the disk, the Windows one, built
// from LOCALAPPDATA with backslashes, is what gets reported.
std::vector<std::string> discord_injections(const SystemCheckEnv& env) {
  std::vector<std::string> paths;
  const auto local = platform::find_variable(env.environment, "LOCALAPPDATA");
  if (!local) return paths;
  for (const auto folder_name : system_scan::kDiscordFolders) {
    const std::string folder = *local + "\\" + std::string(folder_name);
    const auto native = platform::native_path(env.machine.drive_root, folder);
    if (!native) continue;
    for (const std::string& name : platform::folder_entry_names(*native)) {
      if (!system_scan::is_discord_version_folder(name) || !platform::is_real_directory(*native / name)) continue;
      for (const auto file : system_scan::kDiscordInjectionFiles) {
        std::error_code error;
        // symlink_status doesn't follow links, so a link bearing one of these names isn't counted,
        // even if it points to a regular file. The error_code overload turns a missing file into a
        // plain "no" instead of an exception that would end the scan.
        if (std::filesystem::is_regular_file(
                std::filesystem::symlink_status(*native / name / std::string(file), error)))
          paths.push_back(folder + "\\" + name + "\\" + std::string(file));
      }
    }
  }
  return paths;
}

// The first bytes of the hosts file, up to the cap; none when it cannot be opened.
std::optional<std::string> hosts_bytes(const platform::MachineOptions& machine) {
  const auto dir = platform::system_directory(machine);
  if (!dir) return std::nullopt;
  const auto file =
      platform::native_path(machine.drive_root, platform::in_system_directory(*dir, R"(drivers\etc\hosts)"));
  if (!file) return std::nullopt;
  // Binary mode keeps the bytes as they are on disk, without newline translation.
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(system_scan::kHostsReadCap, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the cap ends the read early and sets the stream's fail state, so gcount,
  // not the stream state, tells how much arrived. An 800-byte file leaves 800 bytes and drops the
  // zero padding; an empty file gives an empty string, not none. A longer file is cut at the cap,
  // possibly in the middle of a line.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

// Services and network settings are built on the same root, so both describe the same machine. The
// environment is captured here; later changes to it need a new SystemCheckEnv to be seen.
SystemCheckEnv program_system_check_env(platform::MachineOptions machine, const std::filesystem::path& platform_root) {
  return {.services = std::make_shared<platform::FileServiceManager>(platform_root),
          .network = std::make_shared<const platform::NetworkSettings>(platform_root),
          .machine = std::move(machine),
          .environment = platform::process_environment()};
}

std::optional<std::vector<std::string>> active_service_names(platform::ServiceControl& services) {
  const auto manager = services.open_manager(platform::kScManagerConnect | platform::kScManagerEnumerateService);
  if (!manager) return std::nullopt;
  std::vector<std::string> names;
  std::uint32_t resume = 0;
  for (int call = 0; call < kEnumCalls; ++call) {
    auto batch = services.enum_active_services(*manager, resume, platform::kEnumServicesBuffer);
    // A failure after the first batch keeps the names gathered so far, so the caller can't tell a
    // partial list from a full one.
    if (!batch) break;
    for (std::string& name : batch->names) names.push_back(std::move(name));
    if (!batch->more) break;
    // The next call continues from this handle; without it each call would start again at 0 and
    // repeat the first batch.
    resume = batch->resume;
  }
  return names;
}

system_scan::SystemCheckReport run_system_check(const SystemCheckEnv& env,
                                                std::optional<std::string> subscription_host) {
  std::vector<SystemFinding> findings;
  // 1. The proxy variables, reported last.
  const std::vector<std::string> proxy_names = system_scan::proxy_variables(env.environment);
  // 2. Security products among the running services.
  if (const auto running = active_service_names(*env.services))
    for (SystemFinding& f : system_scan::security_findings(*running)) findings.push_back(std::move(f));
  // 3. DPI tools installed as services.
  add(findings, system_scan::dpi_finding(installed_dpi_tools(*env.services)));
  // 4. Files planted in Discord's version folders.
  add(findings, system_scan::drover_finding(discord_injections(env)));
  // 5. The hosts file.
  if (const auto bytes = hosts_bytes(env.machine))
    add(findings,
        system_scan::hosts_finding(system_scan::read_hosts(*bytes, system_scan::watch_list(subscription_host))));
  // 6. WinHTTP's machine-wide proxy.
  bool winhttp = false;
  if (const auto proxy = env.network->default_proxy()) {
    // The presence of this finding is noted before it is handed on, because it also decides below
    // which repairs are offered.
    auto finding = system_scan::winhttp_finding(proxy->access_type, proxy->proxy);
    winhttp = finding.has_value();
    add(findings, std::move(finding));
  }
  // 7. Active VPN connections.
  if (const auto connections = env.network->active_connections(kRasEntries)) {
    std::vector<system_scan::RasEntry> entries;
    for (const auto& c : *connections) entries.push_back({c.entry_name, c.device_type});
    add(findings, system_scan::vpn_finding(entries));
  }
  // 8. Browsers.
  add(findings, system_scan::browser_finding(platform::browser_proxy_entries(env.machine.drive_root, env.environment)));
  // 9. The proxy variables.
  add(findings, system_scan::proxy_env_finding(proxy_names));
  // 10. Severe first.
  system_scan::order_findings(findings);
  return {.findings = std::move(findings), .repairs = system_scan::offered_repairs(winhttp)};
}

}  // namespace system_check
