#pragma once
// What the service commands and the connect flow reach of the privileged service besides the pipe
// calls: the executable's name, a session of their own for the version, the elevated installer,
// and the JSON form of the service status.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/exe_names.hpp"
#include "core/base/json/json.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/service_client/service_calls.hpp"
#include "desktop/service_client/service_install.hpp"

namespace platform {
class Shell;
}
namespace state {
struct AppState;
}

namespace service_client {

// The program's name for the service executable beside it, as the build names it on this system.
inline constexpr std::string_view kServiceExeName = exe_names::kWindows ? "q58-service.exe" : "q58-service";

// What the two service commands and the connect flow reach of the service besides the service
// manager and the pipe calls; the program registers program_service_command_services with the
// application handle, tests register their own.
class ServiceCommandServices {
 public:
  virtual ~ServiceCommandServices() = default;
  // Opens a session of its own on the state's pipe (hello included) and closes it again; the
  // version the service reported.
  virtual runtime::Task<std::expected<std::string, command_error::CommandError>> open_session_version(
      std::shared_ptr<state::AppState> state) = 0;
  // The running program's executable (native path); none when unknown.
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  // The folder that stands for C:\ : the executable's Windows form comes from it.
  virtual std::filesystem::path drive_root() = 0;
  // Where the service executable may be started elevated from.
  virtual InstallPlaces install_places() = 0;
  // The elevated install of the executable (Windows form); blocks until the installer exits.
  virtual std::expected<void, command_error::CommandError> install_elevated(std::string exe_path) = 0;
};

// The program's: the pipe of the state's session slot, the own executable (`executable` when
// known, else /proc/self/exe), the machine's install places under `drive_root`, the installer
// started through `shell`, which outlives the services.
std::shared_ptr<ServiceCommandServices> program_service_command_services(
    platform::Shell& shell, std::optional<std::filesystem::path> executable, const std::filesystem::path& drive_root);

// {"installed":…,"running":…}.
void serialize_service_status(json::Writer& out, const ServiceStatus& status);

}  // namespace service_client
