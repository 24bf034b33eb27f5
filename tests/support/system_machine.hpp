#pragma once
// A machine for the system check: a test drive with its hosts file and user folders, a platform
// root with the service table and the recorded WinHTTP and RAS state, and the environment block
// the scan reads.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/measurements/system_check.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

inline constexpr std::string_view kLocalAppData = R"(C:\Users\me\AppData\Local)";
inline constexpr std::string_view kRoamingAppData = R"(C:\Users\me\AppData\Roaming)";

class SystemMachine {
 public:
  SystemMachine() { std::filesystem::create_directories(platform_root()); }

  std::filesystem::path drive_root() const { return dir / "drive"; }
  std::filesystem::path platform_root() const { return dir / "platform"; }
  std::filesystem::path native(std::string_view windows) const { return *platform::native_path(drive_root(), windows); }

  void write(std::string_view windows, std::string_view text) const {
    const auto file = native(windows);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  void hosts(std::string_view text) const { write(R"(C:\Windows\System32\drivers\etc\hosts)", text); }
  // A service in the table, in `state` (platform::kServiceRunning, kServiceStopped, ...).
  void service(std::string_view name, std::uint32_t state) const {
    (void)platform::register_service_entry(platform_root(), name, {.binary_path_name = "svc.exe"});
    (void)platform::set_service_state(platform_root(), name,
                                      {.state = state, .pid = state == platform::kServiceRunning ? 4242u : 0u});
  }

  system_check::SystemCheckEnv env(platform::ServiceTableOptions table = {},
                                   platform::NetworkSettingsFaults faults = {}) const {
    return {.services = std::make_shared<platform::FileServiceManager>(platform_root(), table),
            .network = std::make_shared<const platform::NetworkSettings>(platform_root(), faults),
            .machine = {.drive_root = drive_root()},
            .environment = environment};
  }
  platform::NetworkSettings network() const { return platform::NetworkSettings(platform_root()); }

  TempDir dir;
  platform::EnvironmentBlock environment = {
      {"LOCALAPPDATA", std::string(kLocalAppData)}, {"APPDATA", std::string(kRoamingAppData)}, {"PATH", "/usr/bin"}};
};

}  // namespace test_support
