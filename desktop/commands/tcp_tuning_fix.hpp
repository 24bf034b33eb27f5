#pragma once
// fix_tcp_tuning: TCP window auto-tuning set back to normal, through the privileged service when
// it offers it, else with netsh.exe (elevated when needed); then checked, and the current
// location reconnected so that the server connection opens again with the normal window.
#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/commands/system_repair.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"

namespace state {
struct AppState;
struct Context;
}  // namespace state

namespace tcp_tuning_fix {

inline constexpr std::chrono::milliseconds kNetshLimit{30'000};

// True when auto-tuning is no longer off afterwards (a check that cannot tell counts as fixed),
// false when it still is; tcp_tuning_failed or elevation_cancelled, or the service's own error,
// otherwise. A failed reconnection is logged and leaves the answer true.
boost::asio::awaitable<std::expected<bool, command_error::CommandError>> run_fix(
    std::shared_ptr<state::AppState> state, std::shared_ptr<const system_repair::RepairEnv> env,
    std::shared_ptr<engine_control::Control> engine);

runtime::Task<invoke::Answer> fix_tcp_tuning(state::Context ctx);

}  // namespace tcp_tuning_fix
