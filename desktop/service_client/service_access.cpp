#include "desktop/service_client/service_access.hpp"

#include <utility>

#include "core/base/json/members.hpp"
#include "desktop/service_client/service_install.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/process.hpp"
#include "platform/system/user_sid.hpp"

namespace service {

std::shared_ptr<ServiceCommandServices> program_service_command_services(platform::Shell& shell,
                                                                         std::optional<std::filesystem::path> executable,
                                                                         const std::filesystem::path& drive_root) {
  auto services = std::make_shared<ServiceCommandServices>();
  services->drive_root = drive_root;
  services->executable_path = [executable]() -> std::optional<std::filesystem::path> {
    if (executable) return executable;
    auto own = platform::own_executable_path();
    if (!own) return std::nullopt;
    return std::filesystem::path(*own);
  };
  services->program_files_roots = [drive_root] { return platform::program_files_roots(drive_root); };
  services->open_session_version =
      [](std::shared_ptr<state::AppState> state) -> runtime::Task<std::expected<std::string, commands::CommandError>> {
    if (!state) co_return std::unexpected(commands::error_with_message("service_unavailable", ""));
    // A session of its own, without adopting: the check must not take a tunnel over. It closes
    // when the last holder lets go, here.
    auto opening = connect_service_pipe(*state, false);
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(std::move(session).error());
    co_return (*session)->version;
  };
  services->install_elevated = [&shell](std::string exe_path) {
    return install_service_elevated(exe_path, shell, [] { return platform::current_user_sid(); });
  };
  return services;
}

void serialize_service_status(json::Writer& out, const ServiceStatus& status) {
  out.begin_object();
  json::json_field_bool(out, "installed", status.installed);
  json::json_field_bool(out, "running", status.running);
  out.end_object();
}

}  // namespace service
