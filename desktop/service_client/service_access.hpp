#pragma once
// What the service commands and the connect flow reach of the privileged service besides the pipe
// calls: the executable's name, a session of their own for the version, the elevated installer,
// and the JSON form of the service status.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/service_client/service_calls.hpp"

namespace platform {
class Shell;
}
namespace state {
struct AppState;
}

namespace service {

// The program's name for the service executable beside it.
inline constexpr std::string_view kServiceExeName = "q58-service.exe";

using Sleep = std::function<runtime::Task<void>(std::chrono::milliseconds)>;

// What the two service commands and the connect flow reach through the application handle; the
// program registers program_service_command_services, tests register their own.
struct ServiceCommandServices {
  // Opens a session of its own on the state's pipe (hello included) and closes it again.
  std::function<runtime::Task<std::expected<std::string, commands::CommandError>>(std::shared_ptr<state::AppState>)>
      open_session_version;
  std::function<std::optional<std::filesystem::path>()> executable_path;
  std::filesystem::path drive_root = "/";
  std::function<std::vector<std::string>()> program_files_roots;
  std::function<std::expected<void, commands::CommandError>(std::string exe_path)> install_elevated;
  // Empty: a timer of the task's executor.
  Sleep sleep;
};

// The program's: the own executable (`executable` when known), the Program Files folders of the
// machine under `drive_root`, and the installer started through `shell`, which outlives the
// services.
std::shared_ptr<ServiceCommandServices> program_service_command_services(platform::Shell& shell,
                                                                         std::optional<std::filesystem::path> executable,
                                                                         const std::filesystem::path& drive_root);

// {"installed":…,"running":…}.
void serialize_service_status(json::Writer& out, const ServiceStatus& status);

}  // namespace service
