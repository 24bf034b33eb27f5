/*
 * Carries out a named Windows repair and reports whether a reboot is needed. repair_system passes
 * the name to run_repair, which validates it, runs attempt and logs the result. attempt has three
 * routes: local system tools for a fix that needs no service, a request to the running service,
 * and, when the service cannot be used, its executable started with a repair argument, directly if
 * this process is elevated and otherwise through the shell. Processes are waited for on the tools'
 * blocking pool while the coroutines await. An elevated process that outlasts its wait is handed
 * to Outlived.
 */
#include "desktop/commands/system_repair.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/panic.hpp"
#include "desktop/service_client/service_access.hpp"
#include "desktop/service_client/service_install.hpp"
#include "desktop/service_client/service_requests.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/process.hpp"
#include "platform/system/tool_output.hpp"

namespace system_repair {
namespace {

using command_error::Code;
using command_error::CommandError;

// GetExitCodeProcess's answer for a process that has not ended.
constexpr std::uint32_t kStillActive = 259;

// The local steps: a program of the system directory with its arguments; a required step that
// fails fails the repair.
struct LocalStep {
  std::string_view program;
  std::vector<std::string_view> args;
  bool required = true;
};
// The steps run in order, and the first required one that fails ends the repair.
const LocalStep kDnsFlush[] = {{"ipconfig.exe", {"/flushdns"}, true}};

CommandError failed(std::string message) {
  return command_error::error_with_message(Code::repair_failed, std::move(message));
}

// Gives the command as it would be typed, for example "ipconfig.exe /flushdns"; this becomes the
// message of a failed repair.
std::string step_text(const LocalStep& step) {
  std::string out(step.program);
  for (const auto arg : step.args) out += fmt::format(" {}", arg);
  return out;
}

// Blocking: each step within 15 s; a timed-out, unstartable or failing required step fails the
// repair with its command text.
RepairResult run_local_steps(const system_tools::SystemTools& tools) {
  const auto dir = platform::system_directory(tools.machine);
  if (!dir) return std::unexpected(failed("system dir"));
  for (const LocalStep& step : kDnsFlush) {
    const auto program =
        platform::native_path(tools.machine.drive_root, platform::in_system_directory(*dir, step.program));
    // Stays false when the program's path has no native form, so that counts as a failed step too.
    bool ok = false;
    if (program) {
      platform::ToolCommand command{.program = program->string(),
                                    .args = {step.args.begin(), step.args.end()},
                                    .output_cap = 0,
                                    .limit = kLocalStepLimit};
      const auto ran = platform::run_tool_output(*tools.launcher, command, *tools.clock, tools.sleep);
      // A run without an exit code compares unequal to 0, so a timeout is a failure just like a
      // nonzero code.
      ok = ran && ran->exit_code == 0u;
    }
    if (!ok && step.required) return std::unexpected(failed(step_text(step)));
  }
  return RepairOutcome{};
}

// The service executable beside the program: its Windows form (the native text when it has
// none), which the elevated start takes, and the file it is.
struct ServiceExe {
  std::string windows;
  std::filesystem::path native;
};
ServiceExe service_exe(const RepairEnv& env) {
  // Without a known executable the folder is empty and the service's name becomes a relative path.
  const std::filesystem::path folder = env.executable ? env.executable->parent_path() : std::filesystem::path();
  const std::filesystem::path native = folder / std::string(service_client::kServiceExeName);
  return {service_client::install_path_text(env.tools.machine.drive_root, native), native};
}

// Blocks until the process ends or kServiceExeLimit passes. The value is the process's own exit
// code, nonzero included; the error side covers only a failed start or run and a timeout.
std::expected<std::uint32_t, std::string> run_directly(const RepairEnv& env, const ServiceExe& exe,
                                                       repair_fix::RepairFix fix) {
  // The stand-in's programs learn their machine from the front of the command line; the direct
  // start inherits this program's token, as on Windows.
  std::vector<std::string> args = platform::inherited_machine_arguments(env.tools.machine);
  args.emplace_back("repair");
  args.emplace_back(repair_fix::name(fix));
  const platform::ToolCommand command{
      .program = exe.native.string(), .args = std::move(args), .output_cap = 0, .limit = kServiceExeLimit};
  const auto ran = platform::run_tool_output(*env.tools.launcher, command, *env.tools.clock, env.tools.sleep);
  if (!ran) return std::unexpected(ran.error().message);
  if (!ran->exit_code) return std::unexpected("timeout");
  return *ran->exit_code;
}

// A blocking call on the tools' pool; an exception ends it with its text.
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> on_pool(
    const RepairEnv& env, std::function<std::expected<std::uint32_t, std::string>()> call) {
  // `env` is only a reference here, so the caller must keep the environment alive until the await
  // ends; attempt does so through its shared pointer. `call` is moved into the job.
  auto running = runtime::off_thread<std::expected<std::uint32_t, std::string>>(
      env.tools.blocking, [call = std::move(call)]() -> std::expected<std::uint32_t, std::string> {
        try {
          return call();
        } catch (...) {
          return std::unexpected(panic::failure_text(std::current_exception()));
        }
      });
  co_return co_await std::move(running);
}

// Tries the routes in order. The service comes before the executable because it needs no elevation
// prompt.
boost::asio::awaitable<RepairResult> attempt(state::AppState& state, std::shared_ptr<const RepairEnv> env,
                                             repair_fix::RepairFix fix) {
  // Only the winsock reset asks for a reboot. The local route returns its own outcome instead of
  // this one, with the default flag.
  const RepairOutcome done{.reboot = fix == repair_fix::RepairFix::winsock_reset};
  if (!repair_fix::needs_service(fix)) {
    auto flushing = runtime::off_thread<RepairResult>(env->tools.blocking,
                                                      [env]() -> RepairResult { return run_local_steps(env->tools); });
    co_return co_await std::move(flushing);
  }

  auto asking = through_service(state, "repair", service_client::repair_request(fix));
  if (auto answer = co_await std::move(asking)) {
    // An error the service itself answered is final: the repair is not tried again through the
    // executable. Only an empty optional leads on to the steps below.
    if (!*answer) co_return std::unexpected(std::move(*answer).error());
    co_return done;
  }

  const ServiceExe exe = service_exe(*env);
  std::error_code error;
  if (!std::filesystem::exists(exe.native, error))
    co_return std::unexpected(
        failed(service_client::shown_install_path(env->tools.machine.drive_root, exe.native) + " not found"));
  // Started with administrator rights: only from a folder the user cannot write, and never
  // through a link.
  if (auto refusal = service_client::install_refusal(env->tools.machine.drive_root, exe.native, env->install_places))
    co_return std::unexpected(failed(std::move(refusal)->message));

  // Both variants hold a share of `env` and copies of the rest, so the job does not depend on this
  // frame. They differ in the path: the direct start takes the native one, the elevated start the
  // Windows one.
  std::function<std::expected<std::uint32_t, std::string>()> call;
  if (env->elevated)
    call = [env, exe, fix] { return run_directly(*env, exe, fix); };
  else
    call = [env, exe, fix] { return run_elevated(*env, exe.windows, fmt::format("repair {}", repair_fix::name(fix))); };
  auto running = on_pool(*env, std::move(call));
  const auto ran = co_await std::move(running);
  if (!ran) {
    // A declined elevation prompt keeps its own error code, so the caller can tell it from a
    // repair that failed.
    if (ran.error() == "elevation_cancelled")
      co_return std::unexpected(command_error::error_with_message(Code::elevation_cancelled, ran.error()));
    co_return std::unexpected(failed(ran.error()));
  }
  // The process ran to its end, but only exit code 0 means the repair was done.
  if (*ran != 0) co_return std::unexpected(failed(fmt::format("{} repair exit {}", kServiceProgram, *ran)));
  co_return done;
}

}  // namespace

// Ended children are dropped before the new one is added, so the list does not grow with processes
// that are long gone.
void Outlived::keep(platform::Child child) {
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](platform::Child& c) { return c.poll().has_value(); });
  children_.push_back(std::move(child));
}

// Polls under the same lock as keep, so the count covers just the children still running at this
// call.
std::size_t Outlived::running() {
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](platform::Child& c) { return c.poll().has_value(); });
  return children_.size();
}

std::shared_ptr<RepairEnv> program_repair_env(system_tools::SystemTools tools, platform::Shell& shell,
                                              std::optional<std::filesystem::path> executable) {
  auto env = std::make_shared<RepairEnv>();
  // Both lines read `tools.machine` and must come before `tools` is moved into the environment.
  env->elevated = platform::running_elevated(tools.machine.elevated_start);
  env->install_places = service_client::machine_install_places(tools.machine.drive_root);
  env->tools = std::move(tools);
  // A borrowed pointer: the shell must outlive the environment.
  env->shell = &shell;
  // A path given by the caller wins over the program's own. When neither is known the field is
  // left unset, which service_exe handles.
  if (executable)
    env->executable = std::move(executable);
  else if (auto own = platform::own_executable_path())
    env->executable = std::filesystem::path(*own);
  return env;
}

// Blocks for up to kElevatedWait, so attempt calls it through on_pool. The text
// "elevation_cancelled" is matched there word for word; changing it in one place only would turn a
// cancelled prompt into a plain failure.
std::expected<std::uint32_t, std::string> run_elevated(const RepairEnv& env, std::string_view path,
                                                       std::string_view parameters) {
  if (!env.shell) return std::unexpected("ShellExecuteEx: no shell");
  auto started = env.shell->shell_execute_ex({.verb = "runas",
                                              .file = std::string(path),
                                              .parameters = std::string(parameters),
                                              .directory = "",
                                              .show = platform::kSwHide});
  if (!started) {
    if (started.error().code == platform::kErrorCancelled) return std::unexpected("elevation_cancelled");
    return std::unexpected("ShellExecuteEx: " + platform::error_text(started.error()));
  }
  // The start can succeed without giving a process handle. With nothing to wait on, the outcome
  // cannot be learned, so this is an error.
  if (!*started) return std::unexpected("ShellExecuteEx: no process handle");
  platform::Child child = std::move(**started);
  const platform::Clock& clock = *env.tools.clock;
  const std::int64_t start = clock.monotonic_ms();
  for (;;) {
    const auto polled = child.try_poll();
    // A failed poll is reported with the same text as a real timeout.
    if (!polled) return std::unexpected("timeout");
    if (*polled) {
      // An exit code of 259 cannot be told from a process that is still running, so it is not
      // passed on as a result.
      if (**polled == kStillActive) return std::unexpected("timeout");
      return **polled;
    }
    // Tested after the poll, so a process that ended during the last sleep still delivers its exit
    // code. The monotonic clock keeps changes of the system time out of the wait.
    if (clock.monotonic_ms() - start >= kElevatedWait.count()) {
      // Not ended: the repair may still complete.
      env.outlived->keep(std::move(child));
      return std::unexpected("timeout");
    }
    env.tools.sleep(platform::kToolOutputPoll);
  }
}

// An empty optional means the service could not be used: no session, no such feature, or
// unreachable during the call. Any other answer, error or not, is returned as the service gave it.
boost::asio::awaitable<std::optional<service_client::Answer>> through_service(state::AppState& state,
                                                                              std::string_view feature,
                                                                              json::Value request) {
  auto opening = service_client::open_service_session(state);
  const service_client::SessionPtr session = co_await std::move(opening);
  if (!session || !service_client::has_feature(session->features, feature)) co_return std::nullopt;
  auto calling = service_client::call_service(state, std::move(request));
  service_client::Answer answer = co_await std::move(calling);
  if (!answer && service_client::is_unreachable_error(answer.error().code)) co_return std::nullopt;
  co_return answer;
}

boost::asio::awaitable<RepairResult> run_repair(std::shared_ptr<state::AppState> state,
                                                std::shared_ptr<const RepairEnv> env, std::string fix) {
  // Checked before the environment, so an unknown name gives repair_failed even when nothing is
  // ready.
  const auto known = repair_fix::from_name(fix);
  if (!known) co_return std::unexpected(failed("unknown fix " + fix));
  if (!state || !env) co_return std::unexpected(command_error::error_with_message(Code::internal, "not ready"));
  // attempt takes the state by reference; the shared pointer in this frame keeps it alive across
  // the await.
  auto attempting = attempt(*state, env, *known);
  RepairResult result = co_await std::move(attempting);
  // Both outcomes are logged, a failure with its code and message. The two early returns above
  // leave no line.
  if (state->runtime) {
    if (result)
      state::log_app_line(*state->runtime, fmt::format("Проверка Windows: исправление {} выполнено", fix));
    else
      state::log_app_line(*state->runtime,
                          fmt::format("Проверка Windows: исправление {} не удалось: {} {}", fix,
                                      command_error::code_text(result.error()), result.error().message));
  }
  co_return result;
}

std::string outcome_json(const RepairOutcome& outcome) {
  return outcome.reboot ? R"({"reboot":true})" : R"({"reboot":false})";
}

runtime::Task<invoke::Answer> repair_system(state::Context ctx, std::string fix) {
  // An environment that is not registered arrives as null, and run_repair answers it with "not
  // ready".
  auto repairing = run_repair(ctx.state, ctx.managed<RepairEnv>(), std::move(fix));
  const RepairResult result = co_await std::move(repairing);
  if (!result) co_return std::unexpected(command_error::serialize_command_error(result.error()));
  co_return outcome_json(*result);
}

}  // namespace system_repair
