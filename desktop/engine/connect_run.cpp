/*
 * Carries one connection attempt from the engine lock to a published outcome, and plans and
 * schedules the next attempt when the engine fails to start. connect_run does its outside work
 * through the interfaces in RunEnv, and the small classes here bind most of those to the real
 * program. Shared state is guarded by two counters: the engine generation, which a run raises once
 * it holds the lock, and the connect ticket. Work that outlives its moment compares them before
 * acting. A failed start goes through plan_next_attempt and schedule_retry to retry_task, which
 * refreshes the request and enters connect_run again.
 */
#include "desktop/engine/connect_run.hpp"
#include "desktop/engine/engine_helpers.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/json/json.hpp"
#include "core/checks/engine_diagnostics.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_process.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/engine_sound.hpp"
#include "desktop/engine/stop_race.hpp"
#include "desktop/model/fragment_rule.hpp"
#include "desktop/net/http.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/notify.hpp"
#include "desktop/state/status_events.hpp"

namespace engine {
namespace {

using command_error::CommandError;
using RunResult = std::expected<void, CommandError>;

// These three codes allow another attempt; with a different code the run goes straight to the
// error status.
bool is_engine_failure(command_error::Code code) {
  return code == command_error::Code::core_timeout || code == command_error::Code::core_failed ||
         code == command_error::Code::core_exited;
}

// The expected total shown beside the attempt number: each remaining automatic candidate adds a
// start and a restart, and the current location adds one if its restart is still unused. Attempt 2
// as a restart with two candidates left gives 2 + 4 + 0 = 6; the following switch, attempt 3 with
// one candidate left, gives 3 + 2 + 1 = 6, so the total holds steady.
std::uint32_t attempts_of(const engine_types::ConnectRequest& request) {
  const auto candidates = static_cast<std::uint32_t>(request.candidates.size());
  return request.attempt + (request.auto_ ? 2 * candidates : 0) + (request.restarted ? 0 : 1);
}

// Ends the run's grip on the engine lock; a second call does nothing.
void release(std::optional<state::EngineLock::Guard>& guard) { guard.reset(); }

// The raced calls own copies of what they use: a stop cancels them, and they may still be ending
// after the run that started them has ended.
Cancellable<json::Value> place_kill_switch(state::AppState& state, std::shared_ptr<KillSwitchService> service,
                                           settings::Settings settings, dns::DnsServer direct_dns, bool tunnel,
                                           std::function<bool()> still_wanted) {
  // enable takes the settings and the DNS server by reference; they live in this coroutine's
  // frame, which lasts until the await ends.
  auto placing = service->enable(state, settings, direct_dns, tunnel, std::move(still_wanted));
  co_return co_await std::move(placing);
}

Cancellable<std::vector<std::string>> check_pins(state::AppState& state, std::shared_ptr<PinCheck> check, Node node,
                                                 dns::DnsServer direct_dns) {
  auto pinning = check->verify(state, std::move(node), std::move(direct_dns));
  co_return co_await std::move(pinning);
}

// Keeps the cell by reference, so the cell must outlive the starter.
class ProgramEngineStarter final : public EngineStarter {
 public:
  ProgramEngineStarter(const lib::AppHandleCell& cell, boost::asio::any_io_executor blocking)
      : cell_(cell), blocking_(std::move(blocking)) {}
  boost::asio::awaitable<std::expected<StartedCore, CommandError>> start(std::shared_ptr<state::AppState> state,
                                                                         engine_types::ConnectRequest request,
                                                                         std::uint64_t generation) override {
    // The engine's ports come from the state's reservation, as the temporary engines' do.
    CoreStartEnv env = system_core_start_env(cell_, blocking_, state->engine_ports);
    // state is moved from here, so the environment that reads its engine ports has to be built
    // before this call.
    auto starting = start_core(std::move(state), std::move(request), generation, std::move(env));
    co_return co_await std::move(starting);
  }

 private:
  const lib::AppHandleCell& cell_;
  const boost::asio::any_io_executor blocking_;
};

class StorePinCheck final : public PinCheck {
 public:
  StorePinCheck(storage::Store& store, engine::CaptureFn capture) : store_(store), capture_(std::move(capture)) {}
  boost::asio::awaitable<std::vector<std::string>> verify(state::AppState& state, Node node,
                                                          dns::DnsServer direct_dns) override {
    auto pinning = engine::verify_pin(state, store_, capture_, std::move(node), std::move(direct_dns));
    co_return co_await std::move(pinning);
  }

 private:
  // Not owned: the store must outlive this object, while the capture function is held by value.
  storage::Store& store_;
  engine::CaptureFn capture_;
};

class ServiceKillSwitch final : public KillSwitchService {
 public:
  boost::asio::awaitable<service_client::Answer> enable(state::AppState& state, const settings::Settings& settings,
                                                        const dns::DnsServer& direct_dns, bool tunnel,
                                                        std::function<bool()> still_wanted) override {
    auto placing = service_client::enable_kill_switch(state, settings, direct_dns, tunnel, std::move(still_wanted));
    co_return co_await std::move(placing);
  }
};

class LifecyclePause final : public RunPause {
 public:
  boost::asio::awaitable<void> sleep(const state::AppState& state, std::chrono::milliseconds delay) override {
    auto waiting = lifecycle_sleep(state)(delay);
    co_await std::move(waiting);
  }
};

class ProgramNotices final : public ConnectionNotices {
 public:
  explicit ProgramNotices(const lib::AppHandleCell& cell) : cell_(cell) {}
  void play_sound(state::AppState& state, int kind) override {
    // With no application handle in the cell the sound is skipped silently.
    if (const auto app = cell_.get()) play_event_sound(*app, state, kind);
  }
  void show_notice(std::string text) override {
    // A notice held back is dropped, not queued for later.
    if (state::notifications_held_back(cell_)) return;
    state::show_notification(cell_, std::move(text));
  }

 private:
  const lib::AppHandleCell& cell_;
};

}  // namespace

std::shared_ptr<EngineStarter> program_engine_starter(const lib::AppHandleCell& cell,
                                                      boost::asio::any_io_executor blocking) {
  return std::make_shared<ProgramEngineStarter>(cell, std::move(blocking));
}

std::shared_ptr<PinCheck> store_pin_check(storage::Store& store, engine::CaptureFn capture) {
  return std::make_shared<StorePinCheck>(store, std::move(capture));
}

std::shared_ptr<KillSwitchService> service_kill_switch() { return std::make_shared<ServiceKillSwitch>(); }

std::shared_ptr<RunPause> lifecycle_pause() { return std::make_shared<LifecyclePause>(); }

std::shared_ptr<ConnectionNotices> program_connection_notices(const lib::AppHandleCell& cell) {
  return std::make_shared<ProgramNotices>(cell);
}

// The stop signal alone would not do, since connect_run lowers it again at its start. The
// generation still tells an older run that a newer one has begun, because each run that gets past
// its guards raises it. Without a ticket the first three tests decide.
bool connect_superseded(const state::AppState& state, std::uint64_t generation, std::optional<std::uint64_t> ticket) {
  if (state.stop_signal.get()) return true;
  if (state.engine_generation.load() != generation) return true;
  if (state.exiting.load()) return true;
  return ticket && *ticket != state.connect_seq.load();
}

boost::asio::awaitable<service_client::Answer> enable_kill_switch_cancellable(state::AppState& state, const RunEnv& env,
                                                                              const settings::Settings& settings,
                                                                              const dns::DnsServer& direct_dns,
                                                                              bool tunnel,
                                                                              std::function<bool()> still_wanted) {
  // The service pointer, settings and DNS server go in as copies, because the placing may outlast
  // this call when the stop wins; still_wanted then keeps it from sending late.
  auto raced =
      race_stop_signal<json::Value>(state, place_kill_switch(state, env.kill_switch, settings::clone_settings(settings),
                                                             direct_dns, tunnel, std::move(still_wanted)));
  co_return co_await std::move(raced);
}

// Calls the service directly instead of racing the stop signal, so a stop does not cut the removal
// of the permit short. That means the state may have moved on by the time it returns, and the
// caller has to check for supersession afterwards. The empty still_wanted means always wanted.
boost::asio::awaitable<void> kill_switch_without_tunnel(state::AppState& state, const RunEnv& env,
                                                        const settings::Settings& settings,
                                                        const dns::DnsServer& direct_dns) {
  if (!state.kill_switch_active.load()) co_return;
  auto placing = env.kill_switch->enable(state, settings, direct_dns, false, {});
  const service_client::Answer answer = co_await std::move(placing);
  if (!answer)
    state::log_app_line(state, fmt::format("Kill switch не пересобран без туннеля: {} {}",
                                           command_error::code_text(answer.error()), answer.error().message));
}

void attach_error_hint(const state::AppState& state, CommandError& error, std::string_view lines) {
  if (error.hint) return;
  // The message and the engine lines are classified as one text, so a cause named in either of
  // them can give the hint.
  const std::string text = fmt::format("{}\n{}", error.message, lines);
  const auto error_class = engine_diagnostics::classify_engine_error(text);
  // Without a runtime there is no clock measurement. The flag passed below tells a missing offset
  // apart from a measured offset of 0.
  const auto offset = state.runtime ? state.runtime->clock_offsets->recent() : std::optional<std::int64_t>();
  const auto reclassified =
      engine_diagnostics::reclassify_clock_skew(error_class, offset.has_value(), offset.value_or(0));
  error.hint = reclassified;
}

// Works on a clone and leaves the caller's request untouched. For an automatic request on A with
// candidates B and C, repeated short-lived failures give A again as attempt 2, B as 3, B again as
// 4, C as 5, C again as 6, then none. A manual request gets one restart and then none.
std::optional<engine_types::ConnectRequest> plan_next_attempt(const engine_types::ConnectRequest& request,
                                                              std::int64_t lived_seconds) {
  engine_types::ConnectRequest plan = clone_connect_request(request);
  plan.recovering = true;
  // An uncounted first try has attempt 0 and stands for number 1, so its successor is 2.
  plan.attempt = plan.attempt == 0 ? 2 : plan.attempt + 1;
  // This comes before the restarted test, so a location that has used up its restart gets another
  // after a healthy session. At 299 seconds the usual order applies; at 300 the count returns to 2
  // and the candidates stay as they are.
  if (lived_seconds >= kHealthySessionSeconds) {
    plan.attempt = 2;
    plan.restarted = true;
    return plan;
  }
  if (!plan.restarted) {
    plan.restarted = true;
    return plan;
  }
  // The current location has had its restart here, so a manual choice or an empty candidate list
  // ends the chain.
  if (!plan.auto_ || plan.candidates.empty()) return std::nullopt;
  plan.node = std::move(plan.candidates.front());
  plan.candidates.erase(plan.candidates.begin());
  // The new location has its own restart still to come.
  plan.restarted = false;
  return plan;
}

// Relies on plan_next_attempt setting restarted when it stays on the location and clearing it when
// it switches.
std::string retry_log_text(const engine_types::ConnectRequest& plan) {
  return plan.restarted ? fmt::format("перезапускаю подключение к {}", plan.node.name)
                        : fmt::format("автовыбор переключается на {}", plan.node.name);
}

void toast_switch(std::string_view from, std::string_view to, const lib::AppHandleCell& cell) {
  json::Value vars = json::Value::object();
  // The restart toast gets just this name; the second one is added for a switch.
  vars["from"] = std::string(from);
  if (from == to) {
    events::emit_toast_vars("switch.restart", vars, cell);
    return;
  }
  vars["to"] = std::string(to);
  events::emit_toast_vars("switch.fallback", vars, cell);
}

void schedule_retry(boost::asio::any_io_executor executor, std::shared_ptr<state::AppState> state,
                    std::shared_ptr<const RunEnv> env, engine_types::ConnectRequest plan,
                    std::chrono::milliseconds delay, std::uint64_t generation) {
  // Read now, before state is moved into the task, so that a connect made during the delay changes
  // the counter and outdates this retry.
  const std::uint64_t ticket = state->connect_seq.load();
  // Detached: nobody awaits the task, so its outcome reaches the user through the status that
  // connect_run publishes.
  boost::asio::co_spawn(executor,
                        retry_task(std::move(state), std::move(env), std::move(plan), delay, generation, ticket),
                        boost::asio::detached);
}

boost::asio::awaitable<engine_types::ConnectRequest> prepare_retry_request(std::shared_ptr<state::AppState> state_ptr,
                                                                           const RunEnv& env,
                                                                           engine_types::ConnectRequest request) {
  state::AppState& state = *state_ptr;
  // The node goes first and the candidates follow, so candidate i is looked up at found[i + 1].
  // The code relies on the answer having one entry per id in the same order.
  std::vector<std::string> ids{request.node.id};
  for (const Node& candidate : request.candidates) ids.push_back(candidate.id);
  auto found = state::nodes_by_ids(state, ids);
  if (found[0]) request.node = std::move(*found[0]);
  for (std::size_t i = 0; i < request.candidates.size(); ++i)
    if (found[i + 1]) request.candidates[i] = std::move(*found[i + 1]);
  // Taken before the fragment rule is built, since that rule depends on the settings. A setting
  // changed during the wait therefore counts for the retry.
  request.settings = state::settings_snapshot(state);
  {
    // The inner block ends the profile's read lock before the await below, so the lock is not held
    // while the refresh runs. If the profile is poisoned, the request keeps its earlier fragment
    // rule.
    auto profile = state.profile.read();
    if (!profile.poisoned()) request.fragment = fragment_rule::build_fragment_rule(request.settings, *profile);
  }
  auto finishing = env.retry->finish(state_ptr, std::move(request));
  co_return co_await std::move(finishing);
}

boost::asio::awaitable<void> retry_task(std::shared_ptr<state::AppState> state, std::shared_ptr<const RunEnv> env,
                                        engine_types::ConnectRequest plan, std::chrono::milliseconds delay,
                                        std::uint64_t generation, std::uint64_t ticket) {
  auto waiting = env->pause->sleep(*state, delay);
  co_await std::move(waiting);
  // Checked after the sleep to spare an outdated retry the refresh. The ticket is not compared
  // here; connect_run does that once it holds the lock.
  if (state->engine_generation.load() != generation || state->exiting.load()) co_return;
  auto refreshing = prepare_retry_request(state, *env, std::move(plan));
  engine_types::ConnectRequest request = co_await std::move(refreshing);
  // The refresh may take a while too, so both guards travel with the request and are compared
  // again under the engine lock.
  request.generation_guard = generation;
  request.connect_ticket = ticket;
  auto running = connect_run(state, env, std::move(request));
  (void)co_await std::move(running);
}

// The connected, restored and disconnected notices are held back while the window is visible, as
// it shows the state itself. The three trouble notices depend on their switch alone and appear
// over an open window too. A language other than "en" gives the Russian text.
std::optional<std::string> connection_notice_text(const settings::Settings& settings, bool window_visible,
                                                  engine_control::ConnectionEvent event, std::string_view location) {
  const bool en = settings.language == "en";
  const auto& on = settings.notifications;
  switch (event) {
    case engine_control::ConnectionEvent::connected:
      if (!on.connected || window_visible) return std::nullopt;
      return en ? fmt::format("Connected: {}", location) : fmt::format("Подключено: {}", location);
    case engine_control::ConnectionEvent::restored:
      if (!on.connected || window_visible) return std::nullopt;
      return en ? fmt::format("Connection restored: {}", location) : fmt::format("Связь восстановлена: {}", location);
    case engine_control::ConnectionEvent::disconnected:
      if (!on.disconnected || window_visible) return std::nullopt;
      return std::string(en ? "VPN disconnected" : "VPN отключён");
    case engine_control::ConnectionEvent::no_tunnel_traffic:
      if (!on.dropped) return std::nullopt;
      return std::string(en ? "No connection through the VPN. Try another location."
                            : "Нет связи через VPN. Попробуйте другую локацию.");
    case engine_control::ConnectionEvent::downloads_stall:
      if (!on.dropped) return std::nullopt;
      return std::string(en ? "Sites open through the VPN, but downloads stall. Try another location."
                            : "Через VPN сайты открываются, но загрузка замирает. Попробуйте другую локацию.");
    case engine_control::ConnectionEvent::engine_stopped:
      if (!on.dropped) return std::nullopt;
      return std::string(en ? "The connection dropped: the VPN core stopped."
                            : "Подключение оборвалось: ядро VPN остановилось.");
  }
  // Reached if event holds a value outside the listed cases.
  return std::nullopt;
}

void notify_connection_event(state::AppState& state, const RunEnv& env, engine_control::ConnectionEvent event,
                             std::string_view location) {
  // Without a runtime the window counts as hidden, so the notice may still be shown.
  const bool visible = state.runtime && state.runtime->window_visible.load();
  auto text = connection_notice_text(state::settings_snapshot(state), visible, event, location);
  if (!text) return;
  env.notices->show_notice(std::move(*text));
}

// Holds the engine lock from the first step until the outcome is settled, so two runs cannot start
// engines side by side. Each early return after the start of the work either leaves no session
// behind or stops it first. Cancelled and superseded runs return success, because the newer action
// owns the status from then on.
boost::asio::awaitable<std::expected<void, CommandError>> connect_run(std::shared_ptr<state::AppState> state_ptr,
                                                                      std::shared_ptr<const RunEnv> env_ptr,
                                                                      engine_types::ConnectRequest request) {
  state::AppState& state = *state_ptr;
  const RunEnv& env = *env_ptr;

  // 1. The engine lock, and a fresh stop signal for this run.
  auto locking = state::lock_engine(*state.runtime);
  // Optional, so that the lock can be let go before the function ends, ahead of sounds, notices
  // and scheduling.
  std::optional<state::EngineLock::Guard> guard(co_await std::move(locking));
  // Lowered under the lock, otherwise a stop meant for an earlier run would cancel this one at
  // once. A retry overtaken while it waited for the lock is caught by the guards compared next.
  if (!state.stop_signal.holder().is_poisoned()) state.stop_signal.set(false);

  // 2. A retry overtaken by a newer connect or a disconnect, or the program ending.
  if ((request.generation_guard && *request.generation_guard != state.engine_generation.load()) ||
      (request.connect_ticket && *request.connect_ticket != state.connect_seq.load()) || state.exiting.load()) {
    co_return RunResult{};
  }

  // 3.
  state.last_connect_at.store(state::now_ms(*state.runtime->clock));
  // fetch_add returns the old value, hence the + 1: from 7, both the counter and this run's
  // generation become 8. Retries still holding 7 are outdated from here on.
  const std::uint64_t generation = state.engine_generation.fetch_add(1) + 1;
  const bool tun = request.settings.mode == settings::ConnectionMode::tun;

  // 4.
  state::update_status(
      state,
      [&](connection_status::ConnectionStatus& s) {
        // The update clears what the previous connection left, so an old error, exit or delay is
        // not shown against the new location.
        s.since.reset();
        s.nodeId = request.node.id;
        s.error.reset();
        s.exit.reset();
        s.via.reset();
        s.hint.reset();
        s.delayMs.reset();
        s.mode = request.settings.mode;
        s.auto_ = request.auto_;
        s.probeFailed = false;
        s.recovering = request.recovering;
        s.status = connection_status::ConnectionState::connecting;
        s.stage = connection_status::ConnectStage::starting;
        // The first try shows no count: attempt 0 or 1 is published as 0 of 0, and numbering
        // appears from 2 on.
        const bool counted = request.attempt >= 2;
        s.attempt = counted ? request.attempt : 0;
        s.attempts = counted ? attempts_of(request) : 0;
      },
      *env.handles);

  // 5. An earlier run's session still in the slot.
  if (auto previous = std::exchange((*guard)->session, nullptr)) {
    // The slot was emptied before this await, so the old session cannot be picked up from it a
    // second time. It must be down before the new engine starts.
    auto stopping = restore_after_stop(std::move(previous), state);
    co_await std::move(stopping);
  }

  // 6.
  state::log_app_line(
      state, fmt::format("Подключение: {} ({}/{})", request.node.name, request.node.protocol, request.node.transport));

  // 7. Pins, given way to a stop: the stop itself is noticed after the start.
  {
    auto raced = race_stop_signal<std::vector<std::string>>(
        state, check_pins(state, env.pins, request.node, request.direct_dns));
    // Empty when the stop won the race; the run then goes on without logging pins.
    const auto pinned = co_await std::move(raced);
    if (pinned)
      for (const std::string& name : *pinned)
        state::log_app_line(
            state,
            fmt::format("Сертификат сервера {} закреплён: дальше принимается только он (вместо allowInsecure)", name));
  }

  // 8. Per-connection values.
  state.proxy_mode_run.store(!tun);
  // The table and counts start afresh for this connection. A poisoned counts lock leaves the old
  // numbers in place and does not fail the run.
  connection_table::reset_for_connect(state.connection_table);
  if (auto counts = state.connection_counts.lock(); !counts.poisoned()) counts->reset();

  // 9. Kill switch before the start, without the tunnel permit. A placing the stop leaves behind
  // sends nothing once it sees the connect superseded.
  const std::function<bool()> still_current = [state_ptr, generation, ticket = request.connect_ticket] {
    // The shared pointer is captured by value, so a placing that outlasts this run can still ask
    // about the state.
    return !connect_superseded(*state_ptr, generation, ticket);
  };
  // A failed placing does not end the attempt; it is remembered for the failure handling in step
  // 12.
  bool kill_switch_failed = false;
  if (request.settings.killSwitch) {
    auto placing =
        enable_kill_switch_cancellable(state, env, request.settings, request.direct_dns, false, still_current);
    const auto placed = co_await std::move(placing);
    // No engine has been started yet, so a stop at this point needs nothing taken down beyond the
    // lock.
    if (!placed && placed.error().code == command_error::Code::cancelled) {
      release(guard);
      state::log_app_line(state, "Подключение отменено");
      co_return RunResult{};
    }
    if (!placed) {
      kill_switch_failed = true;
      state::log_app_line(state, fmt::format("Kill switch не включён: {} {}", command_error::code_text(placed.error()),
                                             placed.error().message));
      events::emit_toast_key("killswitch.failed", command_error::code_text(placed.error()), *env.handles);
    }
  } else if (state.kill_switch_active.load()) {
    // Reached when this request wants no kill switch but one is still in force from before.
    auto applying = apply_strict_kill_switch(state);
    co_await std::move(applying);
  }

  // 10.
  auto starting = env.engine->start(state_ptr, clone_connect_request(request), generation);
  // The start was given a clone, because request is needed afterwards for the retry plan, the
  // supervisor and the notices.
  std::expected<StartedCore, CommandError> started = co_await std::move(starting);

  // 11. With the tunnel up, the kill switch lets it through.
  if (started && state.kill_switch_active.load() && tun &&
      !connect_superseded(state, generation, request.connect_ticket)) {
    // The permit can be given only now, since the tunnel did not exist at the first placing. A
    // failure is logged and the connection stays up.
    auto placing =
        enable_kill_switch_cancellable(state, env, request.settings, request.direct_dns, true, still_current);
    const auto placed = co_await std::move(placing);
    // A cancelled placing is left unlogged, because step 13 sees the raised stop signal and
    // reports the cancellation.
    if (!placed && placed.error().code != command_error::Code::cancelled)
      state::log_app_line(state, fmt::format("Kill switch не пересобран: {} {}",
                                             command_error::code_text(placed.error()), placed.error().message));
  }

  // 12.
  if (!started) {
    CommandError error = std::move(started.error());
    if (error.code == command_error::Code::cancelled) {
      release(guard);
      state::log_app_line(state, "Подключение отменено");
      co_return RunResult{};
    }
    state.service_tunnel_owned.store(false);
    // A start can also fail with an ordinary error because something overtook it. The code goes to
    // the log, and the status is left to whoever took over.
    if (connect_superseded(state, generation, request.connect_ticket)) {
      release(guard);
      state::log_app_line(state, fmt::format("Подключение отменено ({})", command_error::code_text(error)));
      co_return RunResult{};
    }

    // Failure handling. A kill switch that could not go up before the start, while one of an
    // earlier connection may still be in force, must not keep the tunnel's permit.
    if (request.settings.killSwitch && kill_switch_failed && tun) {
      auto placing = kill_switch_without_tunnel(state, env, request.settings, request.direct_dns);
      co_await std::move(placing);
      // A disconnect that waited for the lock meanwhile has its own word: no error over it.
      if (connect_superseded(state, generation, request.connect_ticket)) {
        release(guard);
        state::log_app_line(state, fmt::format("Подключение отменено ({})", command_error::code_text(error)));
        co_return RunResult{};
      }
    }
    // The session slot is not touched again on this path, so others may have the lock while the
    // hint and the retry are worked out.
    release(guard);
    attach_error_hint(state, error, recent_engine_lines(state));
    state::log_app_line(state,
                        fmt::format("Ошибка подключения: {} {}", command_error::code_text(error), error.message));

    // The same failure twice running ends the chain: core_timeout followed by core_timeout stops,
    // while core_timeout followed by core_exited may go on. A first manual connect is not retried;
    // one that is recovering, or automatic with candidates left, may be. The generation is
    // compared because the lock has been released.
    const bool retry = is_engine_failure(error.code) && request.previous_failure != error.code &&
                       (request.recovering || (request.auto_ && !request.candidates.empty())) &&
                       state.engine_generation.load() == generation;
    if (retry) {
      engine_types::ConnectRequest copy = clone_connect_request(request);
      // Marks the restart as used, so the plan skips a second try on this location and moves to
      // the next candidate. With A failed and B and C left, the plan is B as attempt 2, one
      // candidate remaining, shown as 2 of 5. With no candidate the plan is empty and the error is
      // published below.
      copy.restarted = true;
      copy.previous_failure = error.code;
      if (auto plan = plan_next_attempt(copy, 0)) {
        // Sounds once for the first failure; later attempts in the chain are recovering and stay
        // quiet.
        if (!request.recovering) env.notices->play_sound(state, 1);
        state::log_app_line(state, fmt::format("{} не запустилась — {}", request.node.name, retry_log_text(*plan)));
        toast_switch(request.node.name, plan->node.name, *env.handles);
        publish_recovering(state, *env.handles);
        auto executor = co_await boost::asio::this_coro::executor;
        // The retry runs as its own task, since connect_run takes the engine lock itself. It is
        // guarded by this run's generation, so a newer run cancels it.
        schedule_retry(executor, state_ptr, env_ptr, std::move(*plan), kRetryDelay, generation);
        co_return RunResult{};
      }
    }
    state::update_status(
        state,
        [&](connection_status::ConnectionStatus& s) {
          s.status = connection_status::ConnectionState::error;
          // Copied, because the error itself is moved into the return value below.
          s.error = error;
        },
        *env.handles);
    if (!request.recovering) env.notices->play_sound(state, 1);
    co_return std::unexpected(std::move(error));
  }

  StartedCore core = std::move(*started);
  // 13. Stopped or overtaken while the engine came up.
  if (connect_superseded(state, generation, request.connect_ticket)) {
    // Raising the generation first outdates whatever was started under it, before the engine is
    // taken down. The session is not in the slot yet, so it is stopped through core and the lock
    // is held until it has ended.
    state.engine_generation.fetch_add(1);
    auto stopping = restore_after_stop(core.session, state);
    co_await std::move(stopping);
    release(guard);
    state::log_app_line(state, "Подключение отменено");
    co_return RunResult{};
  }

  // 14.
  const EngineSession& session = *core.session;
  {
    auto endpoint = state.proxy_endpoint.lock();
    if (!endpoint.poisoned()) {
      // Without inbound credentials the local proxy is recorded with none. The surrounding block
      // drops the endpoint lock before the engine lock is released.
      net::LocalProxy proxy{.auth = std::nullopt, .socks_port = session.ports.socks};
      if (session.ports.inbound_auth)
        proxy.auth = std::make_pair(session.ports.inbound_auth->user, session.ports.inbound_auth->pass);
      *endpoint = std::move(proxy);
    }
  }
  // The values for the poller and the supervisor are gathered while the engine lock is held. Once
  // it is released, a later run may take the session out of the slot and stop it.
  PollerStart poller{.location = request.node.name,
                     .metrics_port = core.metrics_port,
                     .proxy_tags = core.proxy_tags,
                     .dialer_tags = core.dialer_tags,
                     .controller_port = session.controller_port,
                     .controller_secret = session.controller_secret,
                     .generation = generation};
  SupervisorStart supervisor{
      .request = clone_connect_request(request), .endpoint = session.ports, .generation = generation};
  (*guard)->session = core.session;
  // Published before the lock is released, so a run waiting for it finds the session and the
  // connected status together.
  state::update_status(
      state,
      [&](connection_status::ConnectionStatus& s) {
        s.status = connection_status::ConnectionState::connected;
        s.since = state::now_ms(*state.runtime->clock);
        s.recovering = false;
        s.stage = connection_status::ConnectStage::checking;
        // Zero hides the numbering again after a successful retry.
        s.attempt = 0;
        s.attempts = 0;
      },
      *env.handles);
  release(guard);
  state::log_app_line(state, "Подключено");
  env.notices->play_sound(state, 0);
  notify_connection_event(
      state, env,
      request.recovering ? engine_control::ConnectionEvent::restored : engine_control::ConnectionEvent::connected,
      request.node.name);
  // Started last, once the session is in its slot and the status says connected. Both carry the
  // generation, by which they can tell that a newer run has replaced this one.
  env.follow_up->start_traffic_poller(std::move(poller));
  env.follow_up->supervise_connection(std::move(supervisor));
  co_return RunResult{};
}

}  // namespace engine
