#include "desktop/program/startup.hpp"

#include "desktop/commands/utility_commands.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/service_client/service_answers.hpp"
#include "desktop/service_client/service_calls.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/notify.hpp"
#include "desktop/storage/run_markers.hpp"
#include "desktop/updater/updater_state.hpp"
#include "desktop/window/window_services.hpp"

namespace program {

namespace {

std::shared_ptr<engine_control::Control> engine_control(const lib::AppHandle& app) {
  const auto services = window::window_services(app);
  return services ? services->engine : nullptr;
}

// A tunnel the service still runs from an earlier run is stopped, unless an engine of this
// process runs already; then the kill switch takes its state for "no connection".
boost::asio::awaitable<void> stop_leftover_tunnel(lib::AppHandle& app, state::AppState& state) {
  const auto calls = app.managed<service_client::ServiceCalls>();
  if (!calls || !calls->query_service_running()) co_return;
  auto locking = lock_engine(*state.runtime);
  auto engine = co_await std::move(locking);
  if (engine->session) co_return;
  auto asking = calls->call_service(service_client::status_request());
  const auto status = co_await std::move(asking);
  if (status && service_client::status_flags(*status).running == true) {
    state::log_app_line(*state.runtime, kLeftoverTunnelLine);
    auto stopping = calls->call_service(service_client::stop_request());
    const auto stopped = co_await std::move(stopping);
    if (!stopped)
      state::log_app_line(*state.runtime, std::string(kLeftoverStopFailedLine) +
                                              command_error::code_text(stopped.error()) + " " +
                                              stopped.error().message);
  }
  if (const auto control = engine_control(app)) {
    auto applying = control->apply_strict_kill_switch();
    co_await std::move(applying);
  }
}

// Without the rounds registered nothing is refreshed or pinged.
boost::asio::awaitable<void> refresh_and_ping(const StartupPlan& plan, measurements::CatalogueRounds* rounds,
                                              bool ping) {
  if (!rounds) co_return;
  if (plan.has_subscription_url && plan.subscription.updateOnStart) {
    auto refreshing = rounds->run_subscription_refresh(plan.app, std::nullopt, ping);
    const bool refreshed = (co_await std::move(refreshing)).has_value();
    // After a success the refresh pinged itself.
    if (refreshed || !ping) co_return;
  } else if (!ping) {
    co_return;
  }
  auto pinging = rounds->ping_locations(plan.app, std::nullopt);
  (void)co_await std::move(pinging);
}

}  // namespace

boost::asio::awaitable<void> startup_task(StartupPlan plan, std::shared_ptr<const net::Sleeper> sleeper) {
  if (!plan.app) co_return;
  const auto state = state::try_app_state(*plan.app);
  if (!state) co_return;
  const auto rounds = plan.app->managed<measurements::CatalogueRounds>();

  // 1. The automatic connection deals with the service itself.
  if (!(plan.connect_now && plan.has_target)) {
    auto stopping = stop_leftover_tunnel(*plan.app, *state);
    co_await std::move(stopping);
  }

  // 2, 3. Refresh and pings.
  const bool ping = plan.subscription.pingOnStart && !state::notifications_held_back(*plan.app);
  {
    auto refreshing = refresh_and_ping(plan, rounds.get(), ping);
    co_await std::move(refreshing);
  }

  // 4. Unless a connection started meanwhile (a deep link, the user); its failures reach the
  // interface through the connection event.
  if (plan.connect_now && plan.has_target) {
    const auto status = state::connection_status_snapshot(*state->runtime).status;
    const auto control = engine_control(*plan.app);
    if (control && status != connection_status::ConnectionState::connecting &&
        status != connection_status::ConnectionState::connected) {
      auto connecting = control->start_connection(false);
      (void)co_await std::move(connecting);
    }
  }

  // 5. The automatic connection was skipped after a crash.
  if (plan.crashed_early && plan.connect_requested && plan.has_target) {
    lib::AppHandleCell cell;
    (void)cell.set(plan.app);
    events::emit_toast_key("boot.crashed", "", cell);
  }

  // 6, 7. The early-crash window closes only now, so a crash during a long refresh or
  // connection at start still counts as early.
  {
    auto waiting = sleeper->sleep(kBootPendingDelay);
    co_await std::move(waiting);
  }
  if (plan.first_setup) updater::remove_boot_pending(state->data_dir / storage::kRunFolder);
}

}  // namespace program
