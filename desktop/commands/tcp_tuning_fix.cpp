/*
 * Asks the privileged service to restore TCP window auto-tuning and falls back to netsh on this
 * machine when the service gives no answer. The local run happens off the coroutine's thread, and
 * its exit code or error text is turned into a command error there. Both paths meet in one check
 * that reads the level back, so the answer rests on what Windows reports and not on the repair
 * having ended well. A connection that is up or being made is then opened again, and the outcome
 * goes to the app log.
 */
#include "desktop/commands/tcp_tuning_fix.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/pipe/repair_fix.hpp"
#include "desktop/measurements/tcp_tuning.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/service_client/service_requests.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/tool_output.hpp"

namespace tcp_tuning_fix {
namespace {

using command_error::Code;
using command_error::CommandError;
using FixResult = std::expected<bool, CommandError>;

// The Windows system error ERROR_PATH_NOT_FOUND, used to word the failure when the netsh path has
// no native form.
constexpr std::uint32_t kErrorPathNotFound = 3;

// Wraps the text of a local failure; a declined consent prompt is kept apart under its own code in
// run_locally.
CommandError failed(std::string message) {
  return command_error::error_with_message(Code::tcp_tuning_failed, std::move(message));
}

// Blocking: netsh.exe started directly with its five arguments, within 30 s.
std::expected<std::uint32_t, std::string> run_netsh(const system_tools::SystemTools& tools, const std::string& netsh) {
  // The path is resolved under the machine's drive root; without a result nothing is started.
  const auto program = platform::native_path(tools.machine.drive_root, netsh);
  if (!program) return std::unexpected(platform::error_text(platform::windows_error(kErrorPathNotFound)));
  const platform::ToolCommand command{.program = program->string(),
                                      .args = {repair_fix::kTcpTuningArgs.begin(), repair_fix::kTcpTuningArgs.end()},
                                      .output_cap = 0,
                                      .limit = kNetshLimit};
  const auto ran = platform::run_tool_output(*tools.launcher, command, *tools.clock, tools.sleep);
  if (!ran) return std::unexpected(ran.error().message);
  // A run that ended without an exit code is reported as "timeout", the same word run_elevated
  // uses, so the caller handles both ways alike.
  if (!ran->exit_code) return std::unexpected("timeout");
  return *ran->exit_code;
}

// The elevated start takes its parameters as one string, so the arguments are joined with single
// spaces: "a", "b", "c" become "a b c". Nothing is quoted, which holds as long as no argument
// contains a space.
std::string netsh_parameters() {
  std::string out;
  for (const auto arg : repair_fix::kTcpTuningArgs) out += out.empty() ? std::string(arg) : fmt::format(" {}", arg);
  return out;
}

// The local path: netsh.exe from the system directory, directly when elevated, else through the
// consent prompt.
boost::asio::awaitable<std::expected<void, CommandError>> run_locally(
    std::shared_ptr<const system_repair::RepairEnv> env) {
  const auto dir = platform::system_directory(env->tools.machine);
  if (!dir) co_return std::unexpected(failed("system dir"));
  const std::string netsh = platform::in_system_directory(*dir, "netsh.exe");
  using Ran = std::expected<std::uint32_t, std::string>;
  // The job captures env and the path by value, so both stay alive while it runs, even if the
  // awaiting coroutine is dropped.
  auto running = runtime::off_thread<Ran>(env->tools.blocking, [env, netsh]() -> Ran {
    try {
      return env->elevated ? run_netsh(env->tools, netsh)
                           : system_repair::run_elevated(*env, netsh, netsh_parameters());
    } catch (const std::exception& e) {
      // An exception is turned into the same error form as a failed start, so it ends as a command
      // error instead of leaving the job.
      return std::unexpected(std::string(e.what()));
    }
  });
  const Ran ran = co_await std::move(running);
  if (!ran) {
    // Only the elevated start shows a prompt, so the text counts as a refusal only when the
    // program is not elevated itself.
    if (!env->elevated && ran.error() == "elevation_cancelled")
      co_return std::unexpected(command_error::error_with_message(Code::elevation_cancelled, ran.error()));
    co_return std::unexpected(failed(ran.error()));
  }
  // netsh reports failure through its exit code: 1, for example, gives the text "netsh exit 1".
  if (*ran != 0) co_return std::unexpected(failed(fmt::format("netsh exit {}", *ran)));
  co_return std::expected<void, CommandError>();
}

}  // namespace

boost::asio::awaitable<FixResult> run_fix(std::shared_ptr<state::AppState> state,
                                          std::shared_ptr<const system_repair::RepairEnv> env,
                                          std::shared_ptr<engine_control::Control> engine) {
  if (!state || !state->runtime || !env)
    co_return std::unexpected(command_error::error_with_message(Code::internal, "not ready"));
  auto asking = system_repair::through_service(*state, "tcp_tuning", service_client::tcp_tuning_request());
  auto answer = co_await std::move(asking);
  // The answer has two layers: an empty optional leads to the local path, a held error ends the
  // command here, and a held value means the service has done the repair.
  if (answer && !*answer) co_return std::unexpected(std::move(*answer).error());
  if (!answer) {
    auto fixing = run_locally(env);
    auto fixed = co_await std::move(fixing);
    if (!fixed) co_return std::unexpected(std::move(fixed).error());
  }

  state::RuntimeState& runtime = *state->runtime;
  auto checking = tcp_tuning::query_autotuning(env->tools);
  const auto level = co_await std::move(checking);
  // These two levels alone count as not repaired. The answer is then false without a reconnection,
  // as a new connection would meet the same setting.
  if (level == tcp_tuning::TcpAutotuning::disabled || level == tcp_tuning::TcpAutotuning::disabled_by_policy) {
    state::log_app_line(runtime, "Автонастройку окна TCP вернуть не удалось: её задаёт групповая политика");
    co_return false;
  }
  state::log_app_line(runtime, "Автонастройка окна TCP возвращена к норме");
  // The status is read after the repair, since the connection may have come up or gone down while
  // the service or the prompt was awaited.
  const auto status = state::connection_status_snapshot(runtime).status;
  if (engine && (status == connection_status::ConnectionState::connecting ||
                 status == connection_status::ConnectionState::connected)) {
    state::log_app_line(runtime,
                        "Переподключаюсь к той же локации, чтобы соединение с сервером открылось с нормальным окном");
    // The result speaks of the tuning, not of the connection, so a failure here is written to the
    // log and does not change it.
    auto reconnecting = engine->reconnect_current();
    const auto reconnected = co_await std::move(reconnecting);
    if (!reconnected)
      state::append_log_line(runtime, "app",
                             fmt::format("Переподключение после исправления окна TCP: {} {}",
                                         command_error::code_text(reconnected.error()), reconnected.error().message));
  }
  co_return true;
}

runtime::Task<invoke::Answer> fix_tcp_tuning(state::Context ctx) {
  auto fixing = run_fix(ctx.state, ctx.managed<system_repair::RepairEnv>(), ctx.engine);
  const FixResult result = co_await std::move(fixing);
  if (!result) co_return std::unexpected(command_error::serialize_command_error(result.error()));
  co_return *result ? "true" : "false";
}

}  // namespace tcp_tuning_fix
