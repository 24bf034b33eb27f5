#include "desktop/commands/relaunch.hpp"

#include <utility>

#include "desktop/model/command_error.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/updater/update_check.hpp"
#include "platform/shell/shell.hpp"

namespace relaunch {

std::string relaunch_parameters(std::uint32_t pid, bool connect_after) {
  std::string parameters = "--relaunch-from=" + std::to_string(pid);
  if (connect_after) parameters += " --connect";
  return parameters;
}

}  // namespace relaunch

namespace commands {
namespace {

Answer failure(std::string_view code, std::string message = {}) {
  return std::unexpected(serialize_command_error(error_with_message(code, std::move(message))));
}

}  // namespace

runtime::Task<Answer> relaunch_as_admin(Context ctx, bool connect_after) {
  const auto env = updater::updater_env(ctx);
  if (!env) co_return failure("elevation_cancelled");
  const updater::UpdaterServices& services = *env->services;
  // The token is read on the blocking pool (registry and process token); a check that cannot
  // report counts as passed.
  auto checking = runtime::run_blocking(*env->runtime, [limited = services.net.token_is_limited] {
    return limited ? limited() : true;
  });
  const auto limited = co_await std::move(checking);
  if (limited && !*limited) co_return failure("elevation_other_user");

  const std::uint32_t pid = services.process_id ? services.process_id() : 0;
  const std::string parameters = relaunch::relaunch_parameters(pid, connect_after);
  if (!services.executable_path) co_return failure("io", "the executable's path is unknown");
  const auto executable = services.executable_path();
  // The code stays a machine code; the system's text goes into the message.
  if (!executable) co_return failure("io", executable.error());
  const int result = services.shell ? services.shell->shell_execute({.verb = "runas",
                                                                     .file = executable->string(),
                                                                     .parameters = parameters,
                                                                     .directory = "",
                                                                     .show = platform::kSwShowNormal})
                                    : 0;
  if (result <= 32) co_return failure("elevation_cancelled");
  if (env->engine) {
    auto stopping = env->engine->stop_connection();
    co_await std::move(stopping);
  }
  env->app->request_exit(0);
  co_return "null";
}

}  // namespace commands
