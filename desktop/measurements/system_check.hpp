#pragma once
// The Windows system check's scan: the machine's state gathered step by step (environment,
// running security products, installed DPI tools, Discord's injected files, the hosts file,
// WinHTTP's proxy, VPN connections, browsers) and read by the core's system_scan into findings.
// It only reads; a step whose call fails adds nothing and the scan goes on.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/checks/system_scan.hpp"
#include "platform/base/environment.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/system/network_settings.hpp"

namespace system_check {

// At most this many enumeration calls; a manager still asking for more then has given enough.
inline constexpr int kEnumCalls = 16;
inline constexpr std::size_t kRasEntries = 16;

struct SystemCheckEnv {
  std::shared_ptr<platform::ServiceControl> services;          // never null
  std::shared_ptr<const platform::NetworkSettings> network;    // never null
  platform::MachineOptions machine;                            // the system directory and drive
  platform::EnvironmentBlock environment;                      // the process's, taken once
};

// The program's: the service table and settings under `platform_root`, the process's environment.
SystemCheckEnv program_system_check_env(platform::MachineOptions machine, const std::filesystem::path& platform_root);

// Names of the active Win32 services: enumeration calls from resume handle 0, each batch taken,
// until one call has returned the rest or 16 calls were made; none when the manager cannot be
// opened, empty when the enumeration fails.
std::optional<std::vector<std::string>> active_service_names(platform::ServiceControl& services);

// The whole scan; `subscription_host` joins the hosts file's watch list.
system_scan::SystemCheckReport run_system_check(const SystemCheckEnv& env,
                                                std::optional<std::string> subscription_host);

}  // namespace system_check
