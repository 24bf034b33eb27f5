/*
 * Starts the same program again with elevated rights and ends the running instance once the new
 * one is up. relaunch_as_admin takes the services from the application handle, reads the token on
 * the blocking pool, builds the parameters and asks the shell to start the executable. The
 * connection is stopped and the exit requested only after the shell reports a start, so a refusal
 * or failure before that leaves this instance and its connection as they were.
 */
#include "desktop/commands/relaunch.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "desktop/model/command_error.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/state/lib.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/token.hpp"

namespace relaunch {
namespace {

class ProgramRelaunchServices final : public RelaunchServices {
 public:
  ProgramRelaunchServices(platform::Shell& shell, platform::MachineOptions machine)
      : shell_(shell), machine_(std::move(machine)) {}

  bool token_is_limited() override {
    return platform::token_is_limited(platform::Registry::for_platform_root(),
                                      [this] { return platform::process_token_elevation(machine_); });
  }
  std::uint32_t process_id() override { return static_cast<std::uint32_t>(::getpid()); }
  std::expected<std::filesystem::path, platform::SysError> executable_path() override {
    std::error_code error;
    // The error_code overload does not throw, so a failed read reaches the caller as a SysError
    // with the system's number and text.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(platform::SysError{static_cast<std::uint32_t>(error.value()), error.message()});
    return path;
  }
  int start_elevated(const std::string& file, const std::string& parameters) override {
    return shell_.shell_execute(
        {.verb = "runas", .file = file, .parameters = parameters, .directory = "", .show = platform::kSwShowNormal});
  }

 private:
  platform::Shell& shell_;
  const platform::MachineOptions machine_;
};

}  // namespace

std::string relaunch_parameters(std::uint32_t pid, bool connect_after) {
  // For pid 4321 with connect_after set the result is "--relaunch-from=4321 --connect".
  std::string parameters = "--relaunch-from=" + std::to_string(pid);
  if (connect_after) parameters += " --connect";
  return parameters;
}

std::shared_ptr<RelaunchServices> program_relaunch_services(platform::Shell& shell, platform::MachineOptions machine) {
  return std::make_shared<ProgramRelaunchServices>(shell, std::move(machine));
}

}  // namespace relaunch

namespace relaunch {
namespace {

invoke::Answer failure(command_error::Code code, std::string message = {}) {
  return std::unexpected(serialize_command_error(command_error::error_with_message(code, std::move(message))));
}

}  // namespace

runtime::Task<invoke::Answer> relaunch_as_admin(state::Context ctx, bool connect_after) {
  const auto app = ctx.handles ? ctx.handles->get() : nullptr;
  const auto services = app ? app->managed<relaunch::RelaunchServices>() : nullptr;
  // Services can only be non-null when app is, so this check also covers the use of app at the
  // end.
  if (!services || !ctx.state || !ctx.runtime) co_return failure(command_error::Code::elevation_cancelled);
  // The token is read on the blocking pool (registry and process token); a check that cannot
  // report counts as passed.
  auto checking = runtime::run_blocking(*ctx.runtime, [services] { return services->token_is_limited(); });
  const auto limited = co_await std::move(checking);
  // Stops only when the check succeeded and answered false. When the job itself failed, limited
  // holds no value and the flow goes on to the prompt.
  if (limited && !*limited) co_return failure(command_error::Code::elevation_other_user);

  const std::string parameters = relaunch::relaunch_parameters(services->process_id(), connect_after);
  const auto executable = services->executable_path();
  // The code stays a machine code; the system's text goes into the message.
  if (!executable) co_return failure(command_error::Code::io, executable.error().message);
  const int result = services->start_elevated(executable->string(), parameters);
  // ShellExecute reports errors as values up to 32, so 5 ends here while 42 counts as started.
  if (result <= 32) co_return failure(command_error::Code::elevation_cancelled);
  if (ctx.engine) {
    // Awaited before the exit is requested, so the process does not begin to leave while the
    // connection is still being taken down.
    auto stopping = ctx.engine->stop_connection();
    co_await std::move(stopping);
  }
  app->request_exit(0);
  co_return "null";
}

}  // namespace relaunch
