#include "desktop/engine/disconnect.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/ip.hpp"
#include "core/routing/dns.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/model/dns_fallback.hpp"
#include "desktop/runtime/rendezvous.hpp"
#include "desktop/runtime/time_limit.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/service_client/service_query.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/status_events.hpp"
#include "platform/system/wininet.hpp"

namespace engine {
namespace {

bool service_running(const state::AppState& state) {
  const auto& manager = state.service_session->env.manager;
  return manager && service_client::query_service_running(*manager).running;
}

// Clears kill_switch_active, publishing the status when that changed it.
void clear_kill_switch_flag(state::AppState& state) {
  if (state.kill_switch_active.exchange(false)) service_client::publish_kill_switch_flag(state);
}

// Gives the system proxy back when it still names the server this session set, then removes
// the marker and the clean-up registration. A failed restore keeps both, so the guard, the exit
// clean-up, the next start or the next logon try again.
void restore_system_proxy(const EngineSession& session, state::AppState& state) {
  const ProxyMarker& marker = *session.system_proxy;
  const SystemProxyHost& host = *state.system_proxy;
  const std::optional<std::string> current =
      host.registry ? platform::read_system_proxy_server(*host.registry) : std::nullopt;
  if (current && *current == marker.server) {
    const auto restored = restore_proxy_snapshot(host, marker.previous);
    if (!restored) {
      state::log_app_line(state, fmt::format("Не удалось снять системный прокси: {}", restored.error().message));
      return;
    }
  } else {
    state::log_app_line(state, "Системный прокси сменили, пока VPN был включён, — оставляю как есть");
  }
  if (host.files) (void)host.files->remove_file(session.marker_path);
  set_proxy_cleanup_runonce(host, false);
}

}  // namespace

StopSleep lifecycle_sleep(const state::AppState& state) { return state.service_session->env.sleep; }

void signal_stop(state::AppState& state) {
  if (state.stop_signal.holder().is_poisoned()) return;
  state.stop_signal.set(true);
}

boost::asio::awaitable<void> stop_core_process(CoreProcess process, StopSleep sleep) {
  request_stop(process);
  if (!process.exited) co_return;
  auto ended = std::make_shared<runtime::Rendezvous<bool>>();
  const auto subscription = process.exited->subscribe([ended](bool on) {
    if (on) ended->complete(true);
  });
  // A poisoned flag cannot be watched: nothing would tell when the watcher ends.
  if (!subscription) co_return;
  if (process.exited->get()) ended->complete(true);
  auto waiting = runtime::within(kCoreStopWait, std::move(sleep), ended->wait());
  (void)co_await std::move(waiting);
  // A watcher that never ends must keep nothing of this wait alive: the abandoned waiter is
  // released by completing what it waits for.
  process.exited->unsubscribe(*subscription);
  ended->complete(false);
}

boost::asio::awaitable<void> restore_after_stop(std::shared_ptr<EngineSession> session, state::AppState& state) {
  state.service_tunnel_owned.store(false);
  if (!state.proxy_endpoint.is_poisoned()) *state.proxy_endpoint.lock() = std::nullopt;
  if (!session) co_return;
  if (session->system_proxy && state.system_proxy) restore_system_proxy(*session, state);
  if (session->service_tunnel) {
    auto calling = service_client::call_service(state, service_client::stop_request());
    const service_client::Answer stopped = co_await std::move(calling);
    if (!stopped)
      state::log_app_line(state, fmt::format("Служба не остановила туннель: {} {}",
                                             command_error::code_text(stopped.error()), stopped.error().message));
  }
  const StopSleep sleep = lifecycle_sleep(state);
  // The front forwards into the engine: it goes first, so nothing is sent to a closed port.
  if (session->tun_front) {
    auto stopping = stop_core_process(*session->tun_front, sleep);
    co_await std::move(stopping);
  }
  if (session->core) {
    auto stopping = stop_core_process(*session->core, sleep);
    co_await std::move(stopping);
  }
}

boost::asio::awaitable<void> apply_strict_kill_switch(state::AppState& state) {
  const bool running = service_running(state);
  if (!running) {
    // The service lost the link's registrations: the next session looks for leftovers.
    if (state.kill_switch_active.load()) {
      state.service_link_lost.store(true);
      clear_kill_switch_flag(state);
    }
    const settings::Settings settings = state::settings_snapshot(state);
    if (!(settings.killSwitch && settings.strictKillSwitch)) state.kill_switch_wanted.store(false);
    co_return;
  }
  const settings::Settings settings = state::settings_snapshot(state);
  if (settings.killSwitch && settings.strictKillSwitch) {
    const dns::DnsServer server = dns_fallback::effective_dns_servers(settings).direct;
    auto enabling = service_client::enable_kill_switch(state, settings, server, false);
    const service_client::Answer enabled = co_await std::move(enabling);
    if (!enabled)
      state::log_app_line(state, fmt::format("Строгий kill switch не включён: {} {}",
                                             command_error::code_text(enabled.error()), enabled.error().message));
    co_return;
  }
  const std::string client_exe =
      service_client::own_executable_text(state.machine.drive_root, state.service_session->env);
  state.kill_switch_wanted.store(false);
  auto calling = service_client::call_service(
      state, service_client::kill_switch_request(false, false, client_exe, {}, false, false, {}));
  const service_client::Answer lifted = co_await std::move(calling);
  if (lifted) clear_kill_switch_flag(state);
}

boost::asio::awaitable<void> stop_connection(state::AppState& state) {
  // Both come before the wait for the lock, so a connect run holding it sees them and lets go.
  state.connect_seq.fetch_add(1);
  signal_stop(state);
  auto locking = state::lock_engine(*state.runtime);
  auto guard = co_await std::move(locking);
  state.engine_generation.fetch_add(1);
  std::shared_ptr<EngineSession> session = std::exchange(guard->session, nullptr);
  if (!session) {
    if (state.kill_switch_active.load()) {
      auto applying = apply_strict_kill_switch(state);
      co_await std::move(applying);
    }
    state::update_status(
        state,
        [](connection_status::ConnectionStatus& s) {
          s.status = connection_status::ConnectionState::disconnected;
          s.error.reset();
        },
        lib::app_handle());
    co_return;
  }
  state::update_status(
      state,
      [](connection_status::ConnectionStatus& s) { s.status = connection_status::ConnectionState::disconnecting; },
      lib::app_handle());
  auto restoring = restore_after_stop(std::move(session), state);
  co_await std::move(restoring);
  if (state.kill_switch_active.load()) {
    auto applying = apply_strict_kill_switch(state);
    co_await std::move(applying);
  }
  state::update_status(
      state,
      [](connection_status::ConnectionStatus& s) {
        s.status = connection_status::ConnectionState::disconnected;
        s.since.reset();
        s.error.reset();
        s.delayMs.reset();
        s.exit.reset();
        s.via.reset();
        s.hint.reset();
        s.probeFailed = false;
        s.recovering = false;
      },
      lib::app_handle());
  state::log_app_line(state, "Отключено");
}

}  // namespace engine
