/*
 * Ends the connection on the way out in two stages. stop_or_clean_up runs the ordinary disconnect
 * under a time limit and turns to exit_cleanup, under a second limit, only when that gives no
 * value. exit_cleanup treats the local system proxy first and the service second, so an
 * unreachable service costs only the steps that depend on it. mark_exiting is separate: it
 * invalidates running and waiting connects through counters and a signal and waits for nothing.
 */
#include "desktop/engine/exit_fallback.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/proxy_reclaim.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/runtime/time_limit.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/service_client/service_query.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"

namespace engine {
namespace {

// `within` needs a value.
boost::asio::awaitable<bool> disconnect_task(std::shared_ptr<state::AppState> state) {
  auto stopping = stop_connection(*state);
  co_await std::move(stopping);
  co_return true;
}

boost::asio::awaitable<bool> cleanup_task(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir) {
  auto cleaning = exit_cleanup(std::move(state), std::move(run_dir));
  co_await std::move(cleaning);
  co_return true;
}

}  // namespace

boost::asio::awaitable<void> exit_cleanup(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir) {
  // Comes before the first suspension, so the proxy is dealt with even if a later service step
  // hangs until the time limit.
  if (state->system_proxy) reclaim_system_proxy(*state->system_proxy, run_dir, true);
  const service_client::PipeEnv env = state->service_session->env;
  if (!env.manager || !service_client::query_service_running(*env.manager).running) co_return;
  state->service_tunnel_owned.store(false);
  // A session of its own: the shared one may be held by the operation that hangs.
  auto connecting = service_client::connect_service_pipe(env, false);
  auto opened = co_await std::move(connecting);
  if (!opened) {
    state::log_app_line(*state, fmt::format("Служба недоступна при выходе: {} {}",
                                            command_error::code_text(opened.error()), opened.error().message));
    co_return;
  }
  const service_client::SessionPtr session = *opened;
  auto stopping = service_client::exchange_request(session, service_client::stop_request());
  const service_client::Answer stopped = co_await std::move(stopping);
  // A refused stop is only logged, because lifting the kill switch is a separate request that is
  // still worth trying.
  if (!stopped)
    state::log_app_line(*state, fmt::format("Служба не остановила туннель при выходе: {} {}",
                                            command_error::code_text(stopped.error()), stopped.error().message));
  const settings::Settings settings = state::settings_snapshot(*state);
  // The strict kill switch stays in force after the program is gone.
  if (settings.killSwitch && settings.strictKillSwitch) co_return;
  // The wish is dropped before asking, while the active flag changes only after the service has
  // agreed. A failed request therefore leaves kill_switch_active as it was.
  state->kill_switch_wanted.store(false);
  const std::string client_exe = service_client::own_executable_text(state->machine.drive_root, env);
  auto lifting = service_client::exchange_request(
      session, service_client::kill_switch_request(false, false, client_exe, {}, false, false, {}));
  const service_client::Answer lifted = co_await std::move(lifting);
  if (!lifted) {
    state::log_app_line(*state, fmt::format("Kill switch не снят при выходе: {} {}",
                                            command_error::code_text(lifted.error()), lifted.error().message));
    co_return;
  }
  // exchange returns the former value, so the flag is published only when it really went from true
  // to false.
  if (state->kill_switch_active.exchange(false)) service_client::publish_kill_switch_flag(*state);
}

boost::asio::awaitable<void> stop_or_clean_up(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir,
                                              bool log_fallback) {
  // Both limits use this sleep one after the other, so the waits add up to 6 s + 5 s = 11 s at
  // worst.
  const StopSleep sleep = lifecycle_sleep(*state);
  auto disconnecting = runtime::within(kExitDisconnectLimit, sleep, disconnect_task(state));
  if (co_await std::move(disconnecting)) co_return;
  if (log_fallback) state::log_app_line(*state, "Отключение не успело до выхода — снимаю прокси и kill switch в обход");
  auto cleaning = runtime::within(kExitCleanupLimit, sleep, cleanup_task(state, std::move(run_dir)));
  (void)co_await std::move(cleaning);
}

void mark_exiting(state::AppState& state) {
  // The signal goes last, so that work woken by it already finds the exiting flag and the new
  // counter values.
  state.exiting.store(true);
  state.engine_generation.fetch_add(1);
  state.connect_seq.fetch_add(1);
  signal_stop(state);
}

}  // namespace engine
