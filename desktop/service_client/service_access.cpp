/*
 * Gives the service commands their view of the real machine: a short-lived pipe session to read
 * the service's version, the executable's path, the install places and the elevated installer. The
 * factory passes the shell, path and drive root into one object, whose own members stay fixed from
 * then on, and hands it out behind its interface. The status writer at the end stands apart from
 * that object.
 */
#include "desktop/service_client/service_access.hpp"

#include <utility>

#include "core/base/json/members.hpp"
#include "desktop/service_client/service_install.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/process.hpp"
#include "platform/system/user_sid.hpp"

namespace service_client {

namespace {

class ProgramServiceCommandServices final : public ServiceCommandServices {
 public:
  ProgramServiceCommandServices(platform::Shell& shell, std::optional<std::filesystem::path> executable,
                                std::filesystem::path drive_root)
      : shell_(shell), executable_(std::move(executable)), drive_root_(std::move(drive_root)) {}

  runtime::Task<std::expected<std::string, command_error::CommandError>> open_session_version(
      std::shared_ptr<state::AppState> state) override {
    if (!state)
      co_return std::unexpected(command_error::error_with_message(command_error::Code::service_unavailable, ""));
    // A session of its own, without adopting: the check must not take a tunnel over. It closes
    // when the last holder lets go, here.
    auto opening = connect_service_pipe(*state, false);
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(std::move(session).error());
    // The version was filled from the hello answer during the opening, so no further request is
    // sent; it is empty when the service sent none as text.
    co_return (*session)->version;
  }

  std::optional<std::filesystem::path> executable_path() override {
    // A path given at construction wins. Otherwise the platform is asked on each call, and its
    // error is reduced to "unknown".
    if (executable_) return executable_;
    auto own = platform::own_executable_path();
    if (!own) return std::nullopt;
    return std::filesystem::path(*own);
  }

  std::filesystem::path drive_root() override { return drive_root_; }

  InstallPlaces install_places() override { return machine_install_places(drive_root_); }

  std::expected<void, command_error::CommandError> install_elevated(std::string exe_path) override {
    // The SID is read through the callback during the install, not when this object is built.
    return install_service_elevated(exe_path, shell_, [] { return platform::current_user_sid(); });
  }

 private:
  platform::Shell& shell_;
  const std::optional<std::filesystem::path> executable_;
  const std::filesystem::path drive_root_;
};

}  // namespace

std::shared_ptr<ServiceCommandServices> program_service_command_services(
    platform::Shell& shell, std::optional<std::filesystem::path> executable, const std::filesystem::path& drive_root) {
  return std::make_shared<ProgramServiceCommandServices>(shell, std::move(executable), drive_root);
}

// Both members are written even when false, for example {"installed":true,"running":false}.
void serialize_service_status(json::Writer& out, const ServiceStatus& status) {
  out.begin_object();
  json::json_field_bool(out, "installed", status.installed);
  json::json_field_bool(out, "running", status.running);
  out.end_object();
}

}  // namespace service_client
