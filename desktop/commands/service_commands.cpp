/*
 * Finds out whether the privileged service is installed, running and current, and installs it on
 * request. service_check and install_service wrap the command's context in an environment object
 * and hand it to check_service and install_service_flow, which make the decisions. The environment
 * is shared by pointer because the tasks and jobs started by the flows keep their own hold on it.
 * The commands then turn the outcome into JSON text or a serialized error.
 */
#include "desktop/commands/service_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <system_error>
#include <utility>

#include "core/base/json/members.hpp"
#include "desktop/runtime/rendezvous.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "desktop/service_client/service_install.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {
namespace {

using namespace std::chrono_literals;

// Ten waits of 500 ms give a service that is still starting about 5 s before it counts as stopped.
constexpr int kRunningChecks = 10;
constexpr auto kRunningCheckGap = 500ms;
constexpr auto kSessionLimit = 5000ms;
// The losing side of the session race looks at the outcome this often, so it never outlives the
// race by more than this.
constexpr auto kRaceSlice = 100ms;
constexpr int kInstallPolls = 20;
constexpr auto kInstallPollGap = 250ms;

using VersionResult = std::expected<std::string, command_error::CommandError>;

// The session's version, or none when the limit passed first; the slower side is abandoned.
runtime::Task<std::optional<VersionResult>> version_within_limit(std::shared_ptr<ServiceCheckEnv> env) {
  // Shared by this coroutine and both tasks below, so the slower task can still call complete
  // after this function has returned.
  auto first = std::make_shared<runtime::Rendezvous<std::optional<VersionResult>>>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      [first, env]() -> runtime::Task<void> {
        // The task is spawned detached, so nobody would receive an exception from it. Without the
        // catch a failed session would leave the waiter sitting until the limit passed.
        try {
          auto opening = env->open_session_version();
          VersionResult version = co_await std::move(opening);
          first->complete(std::move(version));
        } catch (...) {
          first->complete(std::unexpected(
              command_error::error_with_message(command_error::Code::service_unavailable, "task failed")));
        }
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      ex,
      [first, env]() -> runtime::Task<void> {
        try {
          // waited adds up the requested slices, so 50 sleeps of 100 ms make up the 5000 ms limit.
          // If the session answers after 230 ms, the loop ends with its third sleep, at about 300
          // ms.
          for (auto waited = 0ms; waited < kSessionLimit && !first->completed(); waited += kRaceSlice) {
            auto waiting = env->sleep(kRaceSlice);
            co_await std::move(waiting);
          }
        } catch (...) {
          // A sleep that ends early (the runtime is stopping) still ends the race.
        }
        // Reached when the limit passes, when the session has already answered and when a sleep
        // throws. The empty value stands for the limit and differs from a VersionResult that holds
        // an error.
        first->complete(std::nullopt);
      },
      boost::asio::detached);
  auto decided = first->wait();
  co_return co_await std::move(decided);
}

}  // namespace

std::string_view check_result_name(ServiceCheckResult result) {
  switch (result) {
    case ServiceCheckResult::ok: return "ok";
    case ServiceCheckResult::outdated: return "outdated";
    case ServiceCheckResult::stopped: return "stopped";
    case ServiceCheckResult::unreachable: return "unreachable";
    case ServiceCheckResult::missing: return "missing";
  }
  // Only a value outside the enumerators gets here. As the switch has no default label, a compiler
  // can warn about a new enumerator without a case.
  return "unreachable";
}

runtime::Task<ServiceCheckResult> check_service(std::shared_ptr<ServiceCheckEnv> env) {
  if (!env->installed()) co_return ServiceCheckResult::missing;
  bool running = false;
  // The state is asked before each wait, so a service that already runs costs no delay.
  for (int check = 0; check < kRunningChecks && !running; ++check) {
    running = env->running();
    if (running) break;
    auto waiting = env->sleep(kRunningCheckGap);
    co_await std::move(waiting);
  }
  // The loop ends with a sleep, and the service may have come up during it, so it is asked once
  // more. When the loop saw it running, the second call is skipped.
  if (!running && !env->running()) co_return ServiceCheckResult::stopped;
  // A connection in progress already talks to the service; a second session would only disturb it.
  if (env->connection_active()) co_return ServiceCheckResult::ok;
  auto opening = version_within_limit(env);
  const std::optional<VersionResult> version = co_await std::move(opening);
  // The outer optional is empty when the limit passed, the inner result has no value when the
  // session failed; both mean unreachable.
  if (!version || !*version) co_return ServiceCheckResult::unreachable;
  // The texts are compared for equality, not by order, so a service newer than this program is
  // reported as outdated too.
  co_return **version == kCurrentServiceVersion ? ServiceCheckResult::ok : ServiceCheckResult::outdated;
}

runtime::Task<std::expected<service_client::ServiceStatus, command_error::CommandError>> install_service_flow(
    runtime::Runtime* runtime, std::shared_ptr<InstallEnv> env) {
  using Result = std::expected<service_client::ServiceStatus, command_error::CommandError>;
  // The reference is used across suspensions; env, held by the coroutine's own parameter, keeps
  // the environment alive for that time.
  service_client::ServiceCommandServices& installer = env->installer();
  const std::optional<std::filesystem::path> program = installer.executable_path();
  const std::filesystem::path drive_root = installer.drive_root();
  // Without a program path this is just the bare executable name. The test of program below stops
  // the flow then, and the name still gives the error message something to show.
  const std::filesystem::path native =
      (program ? program->parent_path() : std::filesystem::path()) / std::string(service_client::kServiceExeName);
  // The elevated start takes the Windows path; a file outside the drive root has none and fails
  // the rule. The user reads the file's own path.
  const std::string exe = service_client::install_path_text(drive_root, native);
  std::error_code error;
  // The error_code overload keeps a failed lookup from throwing; any error counts as not readable.
  const bool readable = std::filesystem::exists(std::filesystem::status(native, error)) && !error;
  if (!program || !readable)
    co_return Result(std::unexpected(
        command_error::error_with_message(command_error::Code::cores_missing,
                                          service_client::shown_install_path(drive_root, native))));

  // Comes before the elevated job, so a path that breaks the install rules never leads to an
  // elevated start.
  if (auto refusal = service_client::install_refusal(drive_root, native, installer.install_places()))
    co_return Result(std::unexpected(std::move(*refusal)));
  // Tested after the file checks, so a missing or refused executable is reported as such even when
  // there is no runtime.
  if (!runtime)
    co_return Result(std::unexpected(
        command_error::error_with_message(command_error::Code::service_install_failed, "no installer")));

  // The job runs on another thread and captures its own copies of env and exe, so it depends on
  // nothing in this coroutine's frame.
  auto installing = runtime::run_blocking(*runtime, [env, exe] { return env->installer().install_elevated(exe); });
  auto installed = co_await std::move(installing);
  // Two results are nested here: the outer one tells whether the blocking job completed, the inner
  // one what the installer itself answered. Only the outer failure gets a new error code; the
  // inner error is passed on by the next check.
  if (!installed)
    co_return Result(std::unexpected(
        command_error::error_with_message(command_error::Code::service_install_failed, installed.error())));
  if (!*installed) co_return Result(std::unexpected(std::move(*installed).error()));

  // At most 20 waits of 250 ms, about 5 s, and none when the service already runs.
  for (int poll = 0; poll < kInstallPolls && !env->running(); ++poll) {
    auto waiting = env->sleep(kInstallPollGap);
    co_await std::move(waiting);
  }
  // Running out of polls is not an error: the caller then gets a status whose running member may
  // be false.
  co_return service_client::ServiceStatus{.installed = env->installed(), .running = env->running()};
}

}  // namespace commands

namespace commands {
namespace {

std::shared_ptr<service_client::ServiceCommandServices> command_services(const state::Context& ctx) {
  return ctx.managed<service_client::ServiceCommandServices>();
}

std::shared_ptr<service_client::ServiceCalls> service_calls(const state::Context& ctx) {
  return ctx.managed<service_client::ServiceCalls>();
}

// The service manager's answers as the handle's calls give them: no and no while none are
// registered.
class CallsAnswers {
 public:
  explicit CallsAnswers(std::shared_ptr<service_client::ServiceCalls> calls) : calls_(std::move(calls)) {}
  bool installed() const { return calls_ && calls_->query_service_installed(); }
  bool running() const { return calls_ && calls_->query_service_running(); }

 private:
  std::shared_ptr<service_client::ServiceCalls> calls_;
};

// service_check's world from the command's context: the handle's service calls and services, the
// state's connection status and pipe, and the task's timers.
class ContextServiceCheck final : public commands::ServiceCheckEnv {
 public:
  explicit ContextServiceCheck(const state::Context& ctx)
      : answers_(service_calls(ctx)), services_(command_services(ctx)), state_(ctx.state) {}

  bool installed() override { return answers_.installed(); }
  bool running() override { return answers_.running(); }
  bool connection_active() override {
    // Without state no connection is known, so check_service goes on to try a session.
    if (!state_ || !state_->runtime) return false;
    const auto status = state::connection_status_snapshot(*state_->runtime).status;
    return status == connection_status::ConnectionState::connecting ||
           status == connection_status::ConnectionState::connected;
  }
  // Not a coroutine itself: it hands on the task of the services, or one that yields an error, so
  // the caller awaits both in the same way.
  runtime::Task<std::expected<std::string, command_error::CommandError>> open_session_version() override {
    if (services_) return services_->open_session_version(state_);
    return unavailable();
  }
  runtime::Task<void> sleep(std::chrono::milliseconds delay) override { return runtime::timer_sleep(delay); }

 private:
  static runtime::Task<std::expected<std::string, command_error::CommandError>> unavailable() {
    co_return std::unexpected(
        command_error::error_with_message(command_error::Code::service_unavailable, "no session"));
  }

  // These members own what they refer to, because the session task may still use this object after
  // the command has answered.
  CallsAnswers answers_;
  std::shared_ptr<service_client::ServiceCommandServices> services_;
  std::shared_ptr<state::AppState> state_;
};

// install_service's world from the command's context: the handle's installer and service calls,
// and the task's timers.
class ContextInstall final : public commands::InstallEnv {
 public:
  ContextInstall(const state::Context& ctx, std::shared_ptr<service_client::ServiceCommandServices> installer)
      : answers_(service_calls(ctx)), installer_(std::move(installer)) {}

  // Dereferenced without a test: install_service builds this object only after it has found an
  // installer.
  service_client::ServiceCommandServices& installer() override { return *installer_; }
  bool installed() override { return answers_.installed(); }
  bool running() override { return answers_.running(); }
  runtime::Task<void> sleep(std::chrono::milliseconds delay) override { return runtime::timer_sleep(delay); }

 private:
  CallsAnswers answers_;
  std::shared_ptr<service_client::ServiceCommandServices> installer_;
};

}  // namespace

runtime::Task<invoke::Answer> service_check(state::Context ctx) {
  auto checking = commands::check_service(std::make_shared<ContextServiceCheck>(ctx));
  const commands::ServiceCheckResult result = co_await std::move(checking);
  // check_service has no error result, so this command always answers with a JSON string such as
  // "stopped", quotes included.
  json::Writer out;
  out.string(commands::check_result_name(result));
  co_return out.take();
}

runtime::Task<invoke::Answer> install_service(state::Context ctx) {
  auto installer = command_services(ctx);
  // Set-up registers the installer before the window can ask for anything.
  if (!installer)
    co_return std::unexpected(serialize_command_error(
        command_error::error_with_message(command_error::Code::service_install_failed, "no installer")));
  auto installing =
      commands::install_service_flow(ctx.runtime, std::make_shared<ContextInstall>(ctx, std::move(installer)));
  auto status = co_await std::move(installing);
  if (!status) co_return std::unexpected(serialize_command_error(status.error()));
  json::Writer out;
  service_client::serialize_service_status(out, *status);
  co_return out.take();
}

}  // namespace commands
