/*
 * Turns settled bursts of resume and network-change events into checks of the running tunnel.
 * recheck_tunnel owns the receiver and runs the checks one after another; check_tunnel copies what
 * it needs of the session under the engine lock, then probes and races without that lock. The
 * session may end or be replaced during any of those waits, so the copied generation is compared
 * with the state's counter before the status is changed or a reconnect is asked for. Only a tunnel
 * that fails its whole probe plan while the outside network answers is reconnected.
 */
#include "desktop/engine/tunnel_watchdog.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "core/model/options.hpp"
#include "desktop/engine/connect_run.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/net/connectivity_race.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/status_events.hpp"

namespace engine {

namespace {

using namespace std::chrono_literals;

// What a check copies of the running session under the engine lock.
struct Snapshot {
  std::uint64_t generation = 0;
  net::LocalProxy proxy;
  std::int64_t lived_seconds = 0;
  engine_types::ConnectRequest request;
};

// The guard lives until the coroutine returns, so all copied fields describe one and the same
// session. An empty result means that no session is running.
boost::asio::awaitable<std::optional<Snapshot>> take_snapshot(state::AppState& state) {
  auto locking = state::lock_engine(*state.runtime);
  auto guard = co_await std::move(locking);
  const auto& session = guard->session;
  if (!session) co_return std::nullopt;
  Snapshot snap;
  snap.generation = session->generation;
  if (session->ports.inbound_auth)
    snap.proxy.auth = std::make_pair(session->ports.inbound_auth->user, session->ports.inbound_auth->pass);
  snap.proxy.socks_port = session->ports.socks;
  // Whole seconds on the monotonic clock, so setting the wall clock does not change the age. The
  // division drops the rest: 14,999 ms counts as 14 s.
  snap.lived_seconds = (state.runtime->clock->monotonic_ms() - session->started_monotonic_ms) / 1000;
  snap.request = engine_types::clone_connect_request(session->request);
  co_return snap;
}

// Reads the counter without the engine lock, so the answer holds only for the moment of the load.
// Callers ask again after each wait that could outlast the session.
bool still_current(const state::AppState& state, std::uint64_t generation) {
  return state.engine_generation.load() == generation;
}

// The parameters are taken by value so that they live in the coroutine frame while the request is
// under way.
boost::asio::awaitable<bool> real_probe(net::ProbeEnv env, net::LocalProxy proxy, std::string url) {
  auto probing = net::proxied_probe({.timeout = kWatchdogProbeTimeout,
                                     .proxy = std::move(proxy),
                                     .url = std::move(url),
                                     .head = false,
                                     .mode = net::ProbeMode::single},
                                    std::move(env));
  const auto outcome = co_await std::move(probing);
  co_return outcome.ok;
}

// A working tunnel clears the failed probe the status shows, and publishes the result.
void clear_probe_failure(state::AppState& state) {
  // Filled under the status lock and published after the inner scope has released it, so the
  // listeners and the tray are not called with the status locked.
  std::optional<connection_status::ConnectionStatus> published;
  {
    auto status = state.runtime->connection_status.write();
    // With no failure on show nothing is published, so a check of a healthy tunnel causes no
    // status event.
    if (!status->probeFailed) return;
    status->probeFailed = false;
    status->hint.reset();
    status->killSwitch = state.kill_switch_active.load();
    published = *status;
  }
  state::emit_connection_status(*published, lib::app_handle());
  state::post_status_to_tray(*published, lib::app_handle());
}

// Binds the checks to the program's run environment. One object serves many checks, so its members
// are copied into each call and not moved out.
class ProgramWatchdogChecks final : public WatchdogChecks {
 public:
  ProgramWatchdogChecks(std::shared_ptr<const engine::RunEnv> run, boost::asio::any_io_executor executor,
                        std::shared_ptr<net::ClockOffsets> offsets, boost::asio::any_io_executor blocking)
      : run_(std::move(run)),
        executor_(std::move(executor)),
        probe_env_(net::program_probe_env(std::move(offsets), std::move(blocking))) {}

  boost::asio::awaitable<void> sleep(const state::AppState& state, std::chrono::milliseconds delay) override {
    auto waiting = run_->pause->sleep(state, delay);
    co_await std::move(waiting);
  }
  boost::asio::awaitable<bool> probe(net::LocalProxy proxy, std::string url) override {
    auto probing = real_probe(probe_env_, std::move(proxy), std::move(url));
    co_return co_await std::move(probing);
  }
  boost::asio::awaitable<bool> outside_network(engine_types::ConnectRequest request) override {
    // Its DNS over HTTPS on the probe's pool.
    net::RaceEnv env;
    env.dns.blocking = probe_env_.blocking;
    auto racing = net::connectivity_race(std::move(request), std::move(env));
    co_return co_await std::move(racing);
  }
  void reconnect(std::shared_ptr<state::AppState> state, engine_types::ConnectRequest request,
                 std::uint64_t generation) override {
    // A delay of zero asks for the retry at once; the generation goes along because the session
    // may still change after the caller's last comparison.
    engine::schedule_retry(executor_, std::move(state), run_, std::move(request), std::chrono::milliseconds(0),
                           generation);
  }

 private:
  std::shared_ptr<const engine::RunEnv> run_;
  boost::asio::any_io_executor executor_;
  net::ProbeEnv probe_env_;
};

}  // namespace

std::shared_ptr<WatchdogChecks> program_watchdog_checks(std::shared_ptr<const engine::RunEnv> run,
                                                        boost::asio::any_io_executor executor,
                                                        std::shared_ptr<net::ClockOffsets> offsets,
                                                        boost::asio::any_io_executor blocking) {
  return std::make_shared<ProgramWatchdogChecks>(std::move(run), std::move(executor), std::move(offsets),
                                                 std::move(blocking));
}

std::vector<std::chrono::seconds> probe_plan(std::uint8_t kind) {
  // Each wait starts after the previous probe has failed, so the waits add up: after a resume the
  // probes start no earlier than 2, 6 and 14 s into the check.
  if (kind == sysevents::kResume) return {2s, 4s, 8s};
  return {0s, 3s};
}

// `env` is held by reference across every wait, so the caller must keep it alive until the
// coroutine ends; recheck_tunnel does so in its own frame.
boost::asio::awaitable<void> check_tunnel(std::shared_ptr<state::AppState> state, std::uint8_t kind,
                                          const WatchdogEnv& env) {
  auto taking = take_snapshot(*state);
  auto snapshot = co_await std::move(taking);
  if (!snapshot) co_return;
  // A resume is checked however young the session is. For other kinds a session of 14 s is left
  // alone and one of 15 s is checked.
  if (kind != sysevents::kResume && snapshot->lived_seconds < kFreshSessionSeconds) co_return;
  state::log_app_line(*state->runtime, kind == sysevents::kResume ? "Компьютер вышел из сна — проверяю туннель"
                                                                  : "Сеть изменилась — проверяю туннель");

  for (const auto delay : probe_plan(kind)) {
    if (delay.count() > 0) {
      auto waiting = env.checks->sleep(*state, delay);
      co_await std::move(waiting);
    }
    // The session may have ended during the sleep, and a probe through its old port and account
    // would say nothing about the present one.
    if (!still_current(*state, snapshot->generation)) co_return;
    auto probing = env.checks->probe(snapshot->proxy, env.probe_url);
    if (co_await std::move(probing)) {
      state::log_app_line(*state->runtime, "Туннель работает");
      // The probe may have outlasted its session; the status then belongs to a newer run and is
      // left as it is.
      if (still_current(*state, snapshot->generation)) clear_probe_failure(*state);
      co_return;
    }
  }

  // A failed last probe leaves the loop without a comparison, so it is made here before the race
  // is started.
  if (!still_current(*state, snapshot->generation)) co_return;
  // The race gets a clone because the snapshot's own request is moved into the reconnect below.
  auto racing = env.checks->outside_network(engine_types::clone_connect_request(snapshot->request));
  const bool outside = co_await std::move(racing);
  // A check gone stale during the race says nothing: the session it was about has ended.
  if (!still_current(*state, snapshot->generation)) co_return;
  if (!outside) {
    // No retry is scheduled here; a later system event has to start the next check.
    state::log_app_line(*state->runtime, "Сети мимо туннеля нет — переподключусь, когда она появится");
    co_return;
  }
  state::log_app_line(*state->runtime, "Туннель не отвечает после смены сети — переподключаюсь");
  // A recovering run on the same location, counted afresh.
  engine_types::ConnectRequest request = std::move(snapshot->request);
  request.attempt = 1;
  request.recovering = true;
  env.checks->reconnect(state, std::move(request), snapshot->generation);
}

boost::asio::awaitable<void> recheck_tunnel(std::shared_ptr<state::AppState> state, sysevents::Receiver receiver,
                                            WatchdogEnv env) {
  if (!state) {
    drop_event_channel(std::move(receiver));
    co_return;
  }
  for (;;) {
    auto receiving = receiver.recv();
    const auto first = co_await std::move(receiving);
    if (!first) break;
    std::uint8_t kind = *first;
    // Everything that arrived while the burst settled joins it; a resume wins.
    auto settling = env.checks->sleep(*state, kSettleTime);
    co_await std::move(settling);
    // The kind is only ever raised to a resume: change, resume, change ends as a resume check.
    while (const auto more = receiver.try_recv())
      if (*more == sysevents::kResume) kind = sysevents::kResume;
    try {
      auto checking = check_tunnel(state, kind, env);
      co_await std::move(checking);
    } catch (const std::exception&) {
      // A check that fails on the way is one missed check; the next event starts another.
    }
  }
  drop_event_channel(std::move(receiver));
}

}  // namespace engine
