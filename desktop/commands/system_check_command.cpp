/*
 * Answers the system_check command by running the scan away from the coroutine, with the host
 * taken from the current settings, and falls back to a fixed empty report when there is no result.
 */
#include "desktop/commands/system_check_command.hpp"

#include <memory>
#include <utility>

#include "core/import/subscription/subscription_url.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"

namespace system_check_command {

std::optional<std::string> subscription_host(const std::optional<std::string>& subscription_url) {
  if (!subscription_url) return std::nullopt;
  auto host = subscription::host_without_port(*subscription_url);
  if (!host || host->empty()) return std::nullopt;
  return host;
}

runtime::Task<invoke::Answer> system_check(state::Context ctx) {
  const auto env = ctx.managed<system_check::SystemCheckEnv>();
  if (!ctx.state || !env || !ctx.runtime) co_return std::string(kEmptyReport);
  auto host = subscription_host(state::settings_snapshot(*ctx.state).subscriptionUrl);
  // The job holds its own host and a share of the environment, so it needs nothing from `ctx`.
  auto scanning = runtime::run_blocking(*ctx.runtime, [env, host = std::move(host)] {
    return system_scan::write_report(system_check::run_system_check(*env, host));
  });
  auto report = co_await std::move(scanning);
  if (!report) co_return std::string(kEmptyReport);
  co_return std::move(*report);
}

}  // namespace system_check_command
