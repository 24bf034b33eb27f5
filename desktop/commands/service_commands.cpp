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
#include "platform/base/windows_paths.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;

constexpr int kRunningChecks = 10;
constexpr auto kRunningCheckGap = 500ms;
constexpr auto kSessionLimit = 5000ms;
// The losing side of the session race looks at the outcome this often, so it never outlives the
// race by more than this.
constexpr auto kRaceSlice = 100ms;
constexpr int kInstallPolls = 20;
constexpr auto kInstallPollGap = 250ms;

bool ask(const std::function<bool()>& query) { return query && query(); }

runtime::Task<void> pause(const Sleep& sleep, std::chrono::milliseconds delay) {
  auto waiting = sleep ? sleep(delay) : lib::timer_sleep(delay);
  co_await std::move(waiting);
}

using VersionResult = std::expected<std::string, commands::CommandError>;

// The session's version, or none when the limit passed first; the slower side is abandoned.
runtime::Task<std::optional<VersionResult>> version_within_limit(const ServiceCheckEnv& env) {
  auto first = std::make_shared<runtime::Rendezvous<std::optional<VersionResult>>>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      [first, open = env.open_session_version]() -> runtime::Task<void> {
        try {
          auto opening = open();
          VersionResult version = co_await std::move(opening);
          first->complete(std::move(version));
        } catch (...) {
          first->complete(std::unexpected(commands::error_with_message("service_unavailable", "task failed")));
        }
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      ex,
      [first, sleep = env.sleep]() -> runtime::Task<void> {
        try {
          for (auto waited = 0ms; waited < kSessionLimit && !first->completed(); waited += kRaceSlice) {
            auto waiting = pause(sleep, kRaceSlice);
            co_await std::move(waiting);
          }
        } catch (...) {
          // A sleep that ends early (the runtime is stopping) still ends the race.
        }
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
  return "unreachable";
}

runtime::Task<ServiceCheckResult> check_service(ServiceCheckEnv env) {
  if (!ask(env.installed)) co_return ServiceCheckResult::missing;
  bool running = false;
  for (int check = 0; check < kRunningChecks && !running; ++check) {
    running = ask(env.running);
    if (running) break;
    auto waiting = pause(env.sleep, kRunningCheckGap);
    co_await std::move(waiting);
  }
  if (!running && !ask(env.running)) co_return ServiceCheckResult::stopped;
  // A connection in progress already talks to the service; a second session would only disturb it.
  if (ask(env.connection_active)) co_return ServiceCheckResult::ok;
  if (!env.open_session_version) co_return ServiceCheckResult::unreachable;
  auto opening = version_within_limit(env);
  const std::optional<VersionResult> version = co_await std::move(opening);
  if (!version || !*version) co_return ServiceCheckResult::unreachable;
  co_return **version == kCurrentServiceVersion ? ServiceCheckResult::ok : ServiceCheckResult::outdated;
}

runtime::Task<std::expected<ServiceStatus, commands::CommandError>> install_service_flow(InstallEnv env) {
  using Result = std::expected<ServiceStatus, commands::CommandError>;
  const std::optional<std::filesystem::path> program = env.executable_path ? env.executable_path() : std::nullopt;
  const std::filesystem::path native =
      (program ? program->parent_path() : std::filesystem::path()) / std::string(kServiceExeName);
  // The service takes Windows paths; a file outside the drive root has none and fails the rule.
  const std::optional<std::string> windows = platform::windows_path(env.drive_root, native);
  const std::string shown = windows ? *windows : native.string();
  std::error_code error;
  const bool readable = std::filesystem::exists(std::filesystem::status(native, error)) && !error;
  if (!program || !readable) co_return Result(std::unexpected(commands::error_with_message("cores_missing", shown)));

  const std::vector<std::string> roots = env.program_files_roots ? env.program_files_roots() : std::vector<std::string>{};
  if (auto refusal = install_refusal(env.drive_root, shown, roots)) co_return Result(std::unexpected(std::move(*refusal)));
  if (!env.runtime || !env.install_elevated)
    co_return Result(std::unexpected(commands::error_with_message("service_install_failed", "no installer")));

  auto installing = runtime::run_blocking(*env.runtime, [install = env.install_elevated, shown] { return install(shown); });
  auto installed = co_await std::move(installing);
  if (!installed) co_return Result(std::unexpected(commands::error_with_message("service_install_failed", installed.error())));
  if (!*installed) co_return Result(std::unexpected(std::move(*installed).error()));

  for (int poll = 0; poll < kInstallPolls && !ask(env.running); ++poll) {
    auto waiting = pause(env.sleep, kInstallPollGap);
    co_await std::move(waiting);
  }
  co_return ServiceStatus{.installed = ask(env.installed), .running = ask(env.running)};
}

}  // namespace service

namespace commands {
namespace {

std::shared_ptr<service::ServiceCommandServices> command_services(const Context& ctx) {
  const auto handle = ctx.handles ? ctx.handles->get() : nullptr;
  return handle ? handle->managed<service::ServiceCommandServices>() : nullptr;
}

std::shared_ptr<service::ServiceCalls> service_calls(const Context& ctx) {
  const auto handle = ctx.handles ? ctx.handles->get() : nullptr;
  return handle ? handle->managed<service::ServiceCalls>() : nullptr;
}

}  // namespace

runtime::Task<Answer> service_check(Context ctx) {
  const auto calls = service_calls(ctx);
  const auto services = command_services(ctx);
  service::ServiceCheckEnv env;
  if (calls) {
    env.installed = calls->query_service_installed;
    env.running = calls->query_service_running;
  }
  if (services) {
    if (services->open_session_version) {
      env.open_session_version = [open = services->open_session_version, state = ctx.state] { return open(state); };
    }
    env.sleep = services->sleep;
  }
  env.connection_active = [state = ctx.state] {
    if (!state || !state->runtime) return false;
    const auto status = state::connection_status_snapshot(*state->runtime).status;
    return status == state::ConnectionState::connecting || status == state::ConnectionState::connected;
  };
  auto checking = service::check_service(std::move(env));
  const service::ServiceCheckResult result = co_await std::move(checking);
  json::Writer out;
  out.string(service::check_result_name(result));
  co_return out.take();
}

runtime::Task<Answer> install_service(Context ctx) {
  const auto calls = service_calls(ctx);
  const auto services = command_services(ctx);
  service::InstallEnv env;
  env.runtime = ctx.runtime;
  if (calls) {
    env.installed = calls->query_service_installed;
    env.running = calls->query_service_running;
  }
  if (services) {
    env.executable_path = services->executable_path;
    env.drive_root = services->drive_root;
    env.program_files_roots = services->program_files_roots;
    env.install_elevated = services->install_elevated;
    env.sleep = services->sleep;
  }
  auto installing = service::install_service_flow(std::move(env));
  auto status = co_await std::move(installing);
  if (!status) co_return std::unexpected(serialize_command_error(status.error()));
  json::Writer out;
  service::serialize_service_status(out, *status);
  co_return out.take();
}

}  // namespace commands
