/*
 * Turns the end of an engine into either another attempt or an error status. The handler installed
 * in the state wraps an exit into a report and spawns a detached coroutine, which takes the engine
 * lock and compares the report with the session in the slot. A match is taken out of the slot and
 * torn down under that lock, which is released before a retry is scheduled or the final event is
 * sent. The generation counter ties reports and retries to one connection. proxy_access reads the
 * same slot under the same lock.
 */
#include "desktop/engine/core_exit.hpp"
#include "desktop/engine/engine_helpers.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_process.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/status_events.hpp"

namespace engine {
namespace {

// Entries must stay lower case: they are searched for in a lower-cased copy of the text.
constexpr std::array<std::string_view, 3> kRefusalTexts = {
    "failed to setup adapter",
    "timed out waiting for device query",
    "start tun interface timeout",
};

// An empty optional gives false, so a session without a front or an engine simply does not match.
bool holds_process(const std::optional<CoreProcess>& process, std::uint64_t seq) {
  return process && process->seq == seq;
}

}  // namespace

bool mentions_adapter_refusal(std::string_view text) {
  // Only ASCII letters are folded, byte by byte, so UTF-8 text in the log passes through
  // unchanged.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto refusal : kRefusalTexts)
    if (lower.find(refusal) != std::string::npos) return true;
  return false;
}

boost::asio::awaitable<void> handle_adapter_refused(std::shared_ptr<state::AppState> state_ptr,
                                                    std::shared_ptr<const RunEnv> env_ptr, CoreExitReport report) {
  // The reference stays valid across every wait because the coroutine's own shared_ptr parameter
  // keeps the state alive.
  state::AppState& state = *state_ptr;
  const RunEnv& env = *env_ptr;
  auto locking = state::lock_engine(*state.runtime);
  // Kept in an optional so that the lock can be released by reset before the coroutine ends.
  std::optional<state::EngineLock::Guard> guard(co_await std::move(locking));

  // 1. Reports of an older connection or of a replaced process.
  const auto& slot = (*guard)->session;
  // A disconnect empties the slot before it stops the processes, so the exits it causes end here.
  // A report of generation 4 is likewise dropped once the slot holds generation 5.
  if (!slot || slot->generation != report.generation) co_return;
  if (report.kind == 1 && !holds_process(slot->core, report.seq) && !holds_process(slot->tun_front, report.seq))
    co_return;

  // 2. From here on the session is gone from the slot, whatever comes next.
  std::shared_ptr<EngineSession> session = std::exchange((*guard)->session, nullptr);
  // fetch_add returns the old value, so 7 in the counter gives 8 here. A later disconnect raises
  // the counter again, and the number handed to schedule_retry then no longer equals it.
  const std::uint64_t next_generation = state.engine_generation.fetch_add(1) + 1;

  // 3. and 4.
  const bool refused_by_service = state.adapter_refused_generation.exchange(0) == report.generation;
  const bool tun = session->mode == settings::ConnectionMode::tun;
  bool refused = false;
  if (tun && refused_by_service) {
    refused = true;
  } else if (tun) {
    // Without the service's mark the log is the only evidence of a refusal. The engine lock stays
    // held during this pause.
    auto waiting = env.pause->sleep(state, kExitOutputGrace);
    co_await std::move(waiting);
    refused = mentions_adapter_refusal(recent_engine_lines(state));
  }

  // 5.
  const std::int64_t lived_seconds = (state.runtime->clock->monotonic_ms() - session->started_monotonic_ms) / 1000;
  // A session that lived long enough starts counting afresh. Otherwise, with two retries allowed,
  // a stored 0 leads to attempt 1/2, a stored 1 to 2/2, and a stored 2 skips the retry branch.
  const std::uint32_t used = lived_seconds >= kHealthySessionSeconds ? 0 : session->request.adapter_retries;
  const auto executor = co_await boost::asio::this_coro::executor;

  // 6. The same location once more.
  if (refused && used < kAdapterRetries) {
    // Cloned first, because the session is moved into the tear-down below.
    engine_types::ConnectRequest copy = clone_connect_request(session->request);
    copy.adapter_retries = used + 1;
    copy.recovering = true;
    auto stopping = restore_after_stop(std::move(session), state);
    co_await std::move(stopping);
    state::log_app_line(state, fmt::format("Windows отказала в адаптере VPN — повтор через {} с ({}/{})",
                                           kAdapterRetryDelay.count(), used + 1, kAdapterRetries));
    publish_recovering(state, *env.handles);
    guard.reset();
    schedule_retry(executor, state_ptr, env_ptr, std::move(copy), kAdapterRetryDelay, next_generation);
    co_return;
  }

  // 7. and 8.
  std::optional<engine_types::ConnectRequest> plan;
  // A refusal that has used up its retries gets no plan, so it falls through to the tun_refused
  // error.
  if (!refused) plan = plan_next_attempt(session->request, lived_seconds);
  // The name and the kill-switch inputs are copied out now, since the session pointer is empty
  // after the move below.
  const std::string old_name = session->request.node.name;
  std::optional<std::pair<settings::Settings, dns::DnsServer>> kill_switch;
  if (tun && !session->service_tunnel)
    kill_switch.emplace(settings::clone_settings(session->request.settings), session->request.direct_dns);

  // 9.
  auto stopping = restore_after_stop(std::move(session), state);
  co_await std::move(stopping);
  env.notices->play_sound(state, 1);
  const std::string lines = recent_engine_lines(state);

  // 10.
  if (plan) {
    state::log_app_line(state, fmt::format("{} остановился — {}", report.label, retry_log_text(*plan)));
    toast_switch(old_name, plan->node.name, *env.handles);
    publish_recovering(state, *env.handles);
    guard.reset();
    schedule_retry(executor, state_ptr, env_ptr, std::move(*plan), kRetryDelay, next_generation);
    co_return;
  }

  // 11.
  if (kill_switch) {
    // Placed while the engine lock is still held and before the error is published, so no other
    // holder of the lock comes in between.
    auto placing = kill_switch_without_tunnel(state, env, kill_switch->first, kill_switch->second);
    co_await std::move(placing);
  }
  command_error::CommandError error =
      command_error::error_with_message(refused ? command_error::Code::tun_refused : command_error::Code::core_exited,
                                        fmt::format("{}\n{}", report.label, lines));
  attach_error_hint(state, error, lines);
  state::update_status(
      state,
      [&](connection_status::ConnectionStatus& s) {
        s.status = connection_status::ConnectionState::error;
        s.since.reset();
        s.recovering = false;
        s.error = error;
      },
      *env.handles);
  // The event goes out after the lock is released and uses the copied name.
  guard.reset();
  notify_connection_event(state, env, engine_control::ConnectionEvent::engine_stopped, old_name);
}

void spawn_core_exit_task(boost::asio::any_io_executor executor, std::shared_ptr<state::AppState> state,
                          std::shared_ptr<const RunEnv> env, CoreExitReport report) {
  // The shared pointers move into the coroutine's parameters, so state and environment outlive
  // this call, which does not wait.
  boost::asio::co_spawn(executor, handle_adapter_refused(std::move(state), std::move(env), std::move(report)),
                        boost::asio::detached);
}

void install_core_exit_handler(const std::shared_ptr<state::AppState>& state, std::shared_ptr<const RunEnv> env,
                               boost::asio::any_io_executor executor) {
  std::weak_ptr<state::AppState> weak = state;
  state->core_exit_handler = [weak, env = std::move(env), executor](const engine_types::CoreExit& exit) {
    // An exit that arrives after the state is destroyed is dropped. Kind 1 makes the task compare
    // seq with the session's processes too.
    if (auto held = weak.lock())
      spawn_core_exit_task(
          executor, std::move(held), env,
          CoreExitReport{.kind = 1, .seq = exit.seq, .label = exit.name, .generation = exit.generation});
  };
}

std::uint16_t system_proxy_port(std::string_view server) {
  // The last colon is used, so "[::1]:8080" yields 8080.
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = server.substr(colon + 1);
  // from_chars accepts no plus sign, so one is removed: "host:+80" gives 80.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The length cap counts leading zeros, so "000080" gives 0. Five digits can still exceed the
  // range, as 70000 does, hence the later check.
  if (digits.empty() || digits.size() > 5) return 0;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

// The state is taken by reference, so the caller must keep it alive until the awaited result
// arrives.
boost::asio::awaitable<std::optional<ProxyAccess>> proxy_access(state::AppState& state) {
  auto locking = state::lock_engine(*state.runtime);
  auto guard = co_await std::move(locking);
  const auto& session = guard->session;
  if (!session) co_return std::nullopt;
  ProxyAccess access;
  if (session->core && session->core->pid) access.pids.push_back(*session->core->pid);
  if (session->tun_front && session->tun_front->pid) access.pids.push_back(*session->tun_front->pid);
  if (session->ports.inbound_auth)
    access.auth = std::make_pair(session->ports.inbound_auth->user, session->ports.inbound_auth->pass);
  access.socksPort = session->ports.socks;
  // The port stays 0 when this session set no system proxy.
  if (session->system_proxy) access.systemProxyPort = system_proxy_port(session->system_proxy->server);
  access.tun = session->mode == settings::ConnectionMode::tun;
  // The service's tunnel counts as up while its session runs; a local front while it has not ended.
  access.tunnelUp = session->service_tunnel ||
                    (session->tun_front && session->tun_front->exited && !session->tun_front->exited->get());
  access.engine = session->kind;
  access.routingMode = session->routing_mode;
  co_return access;
}

}  // namespace engine
