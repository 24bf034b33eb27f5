/*
 * Watches one established connection and decides when to leave it alone, report trouble or replace
 * it. supervise_connection runs a first check, then a loop of waiting, probing through the local
 * proxy and judging the result; failures go into the shared ping table, whose verdicts also
 * reorder the fallback candidates. Probes and lookups go through SupervisorChecks, status and log
 * lines through AppState. A replacement is handed to schedule_retry with this connection's
 * generation, after which the supervisor ends. Since a connect or disconnect can happen during a
 * wait, the generation is compared again before a replacement is made.
 */
#include "desktop/engine/supervisor.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/json/json.hpp"
#include "core/base/stable_sort.hpp"
#include "core/checks/auto_health.hpp"
#include "core/checks/engine_diagnostics.hpp"
#include "core/checks/public_ip.hpp"
#include "desktop/engine/core_exit.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_process.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/leak_check.hpp"
#include "desktop/measurements/auto_select.hpp"
#include "desktop/measurements/ping_table.hpp"
#include "desktop/net/connectivity_race.hpp"
#include "desktop/service_client/service_answers.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/status_events.hpp"
#include "desktop/storage/cert_pins.hpp"

namespace engine {
namespace {

using std::chrono::milliseconds;

// Monotonic milliseconds, for intervals inside this supervisor. Ping table entries use wall()
// instead; the two have different origins, so a difference must not mix them.
std::int64_t mono(const state::AppState& state) { return state.runtime->clock->monotonic_ms(); }

std::int64_t wall(const state::AppState& state) {
  return static_cast<std::int64_t>(state::now_ms(*state.runtime->clock));
}

// A changed generation means a connect or disconnect has happened since, so this supervisor's
// findings no longer concern the current connection.
bool moved_on(const state::AppState& state, std::uint64_t generation) {
  return state.engine_generation.load() != generation;
}

using Sleep = std::function<boost::asio::awaitable<void>(milliseconds)>;

// The run's pause over the state; the detached waits of a cycle hold both.
Sleep sleep_of(const std::shared_ptr<state::AppState>& state, const SupervisorEnv& env) {
  // Captures the shared pointers by value, so a copy of the function can go on sleeping in a
  // detached task after the Supervisor itself is gone.
  return [state, pause = env.run->pause](milliseconds delay) { return pause->sleep(*state, delay); };
}

void play(state::AppState& state, const SupervisorEnv& env, int kind) { env.run->notices->play_sound(state, kind); }

// Carries out the checks on the real network. Probes and exit lookups have separate environments,
// and the handle cell is held by reference, so it must outlive this object.
class ProgramSupervisorChecks final : public SupervisorChecks {
 public:
  ProgramSupervisorChecks(net::ProbeEnv probe_env, net::ExitProbeEnv exit_env, boost::asio::any_io_executor executor,
                          const lib::AppHandleCell& handles, net::DnsEnv outside)
      : probe_env_(std::move(probe_env)),
        exit_env_(std::move(exit_env)),
        executor_(std::move(executor)),
        handles_(handles),
        pause_(lifecycle_pause()),
        outside_(std::move(outside)) {}

  boost::asio::awaitable<net::ProbeOutcome> probe(net::ProbeRequest request) override {
    auto probing = net::proxied_probe(std::move(request), probe_env_);
    co_return co_await std::move(probing);
  }
  boost::asio::awaitable<bool> outside_network(engine_types::ConnectRequest request) override {
    // Its DNS over HTTPS on the probes' pool.
    net::RaceEnv race;
    race.dns = outside_;
    race.dns.blocking = probe_env_.blocking;
    auto racing = connectivity_race(std::move(request), std::move(race));
    co_return co_await std::move(racing);
  }
  boost::asio::awaitable<engine::DownloadVerdict> probe_download(std::optional<net::LocalProxy> proxy,
                                                                 milliseconds timeout) override {
    auto downloading = net::probe_download(timeout, std::move(proxy), exit_env_);
    co_return co_await std::move(downloading);
  }
  boost::asio::awaitable<std::optional<connection_status::ExitAddress>> lookup_exit_ip(
      std::optional<net::LocalProxy> proxy) override {
    auto looking = net::lookup_exit_ip(std::move(proxy), exit_env_);
    co_return co_await std::move(looking);
  }
  void check_leak(std::shared_ptr<state::AppState> state, std::uint64_t generation) override {
    // The leak check runs detached and may outlast this call, so the pause and the exit
    // environment go along as copies. The handle cell is passed by address and has to stay alive
    // until the task ends.
    LeakCheckEnv env{.pause = pause_,
                     .detect = [exit_env = exit_env_] { return net::detect_tunnel_leak(exit_env); },
                     .handles = &handles_};
    boost::asio::co_spawn(executor_, engine::check_leak(std::move(state), generation, std::move(env)),
                          boost::asio::detached);
  }
  boost::asio::awaitable<service_client::Answer> service_status(state::AppState& state) override {
    auto calling = service_client::call_service(state, service_client::status_request());
    co_return co_await std::move(calling);
  }

 private:
  net::ProbeEnv probe_env_;
  net::ExitProbeEnv exit_env_;
  boost::asio::any_io_executor executor_;
  const lib::AppHandleCell& handles_;
  std::shared_ptr<RunPause> pause_;
  net::DnsEnv outside_;
};

// The result holds a value in both cases; the optional matches what the checks take. Credentials
// are set when the inbound asks for them, otherwise auth stays empty.
std::optional<net::LocalProxy> proxy_of(const engine_types::LocalPorts& ports) {
  net::LocalProxy proxy{.auth = std::nullopt, .socks_port = ports.socks};
  if (ports.inbound_auth) proxy.auth = std::make_pair(ports.inbound_auth->user, ports.inbound_auth->pass);
  return proxy;
}

// The class of the engine's recent trouble, the clock's offset taken into account.
std::optional<command_error::Hint> error_hint(const state::AppState& state) {
  // The class comes from recent engine log lines and is then corrected by the measured clock
  // offset. With no recent offset the flag is false and the 0 is just a filler.
  const auto error_class = engine_diagnostics::classify_engine_error(recent_engine_lines(state));
  const auto offset = state.runtime->clock_offsets->recent();
  return engine_diagnostics::reclassify_clock_skew(error_class, offset.has_value(), offset.value_or(0));
}

// What the supervisor needs of the live session, copied out so that the engine lock is not held
// during the network calls that follow.
struct SessionCopy {
  engine_types::ConnectRequest request;
  std::int64_t age_seconds = 0;
  bool service_tunnel = false;
};

// Gives nothing when no session runs or when it belongs to another generation, so a newer
// connection's request is not mistaken for this one's. The age is cut to whole seconds: 90,500 ms
// gives 90.
boost::asio::awaitable<std::optional<SessionCopy>> session_of(state::AppState& state, std::uint64_t generation) {
  auto locking = state::lock_engine(*state.runtime);
  auto guard = co_await std::move(locking);
  const auto& session = guard->session;
  if (!session || session->generation != generation) co_return std::nullopt;
  co_return SessionCopy{.request = clone_connect_request(session->request),
                        .age_seconds = (mono(state) - session->started_monotonic_ms) / 1000,
                        .service_tunnel = session->service_tunnel};
}

// Holds one connection's watch as a chain of coroutines that run one after another, so its fields
// need no lock. Its shared pointers keep the state and the environment alive meanwhile.
class Supervisor {
 public:
  Supervisor(std::shared_ptr<state::AppState> state, std::shared_ptr<const SupervisorEnv> env, SupervisorStart start)
      : state_ptr_(std::move(state)),
        env_ptr_(std::move(env)),
        state_(*state_ptr_),
        env_(*env_ptr_),
        request_(std::move(start.request)),
        proxy_(proxy_of(start.endpoint)),
        generation_(start.generation),
        sleep_(sleep_of(state_ptr_, env_)) {}

  // The loop relies on the executor and the time marks that first_check sets, so it must not start
  // without it. False from first_check means the connection was replaced or another took over.
  boost::asio::awaitable<void> run() {
    auto first = first_check();
    if (!co_await std::move(first)) co_return;
    auto loop = main_loop();
    co_await std::move(loop);
  }

 private:
  bool gone() const { return moved_on(state_, generation_); }

  boost::asio::awaitable<net::ProbeOutcome> probe_once() {
    net::ProbeRequest request{.timeout = kSupervisorProbeTimeout,
                              .proxy = proxy_,
                              .url = env_.probe_url,
                              .head = false,
                              .mode = net::ProbeMode::warm};
    auto probing = env_.checks->probe(std::move(request));
    co_return co_await std::move(probing);
  }

  boost::asio::awaitable<bool> race(engine_types::ConnectRequest request) {
    auto racing = env_.checks->outside_network(std::move(request));
    co_return co_await std::move(racing);
  }

  // Callers end the supervisor right after this. The generation goes along with the plan, and
  // executor_ must already have been set by first_check.
  void schedule(engine_types::ConnectRequest plan) {
    schedule_retry(executor_, state_ptr_, env_.run, std::move(plan), milliseconds(0), generation_);
  }

  // Builds the next attempt from the first candidate, so the list must not be empty. The line
  // prefix is used for a recovering switch alone; the other form writes its own log line and
  // toast.
  void switch_to_candidate(engine_types::ConnectRequest request, std::string_view line_prefix, bool recovering) {
    // Copied before request.node is overwritten, since the messages below name both locations.
    const std::string old_name = request.node.name;
    Node next = std::move(request.candidates.front());
    request.candidates.erase(request.candidates.begin());
    request.node = std::move(next);
    request.restarted = false;
    // An attempt of 0 is treated as 1, so a switch makes it at least 2: 0 and 1 both give 2, and 3
    // gives 4.
    request.attempt = std::max<std::uint32_t>(request.attempt, 1) + 1;
    if (recovering) {
      request.recovering = true;
      state::log_app_line(state_, fmt::format("{} — {}", line_prefix, retry_log_text(request)));
      toast_switch(old_name, request.node.name, *env_.run->handles);
    } else {
      state::log_app_line(state_,
                          fmt::format("{} не отвечает, автовыбор переключается на {}", old_name, request.node.name));
      json::Value vars = json::Value::object();
      vars["from"] = old_name;
      vars["to"] = request.node.name;
      events::emit_toast_vars("switch.fallback", vars, *env_.run->handles);
    }
    schedule(std::move(request));
  }

  boost::asio::awaitable<std::optional<connection_status::ExitAddress>> lookup_exit() {
    auto looking = env_.checks->lookup_exit_ip(proxy_);
    co_return co_await std::move(looking);
  }

  // False when the supervisor ends here.
  boost::asio::awaitable<bool> first_check() {
    // The constructor is no coroutine and cannot ask for its executor, so it is fetched here,
    // before anything that spawns a task.
    executor_ = co_await boost::asio::this_coro::executor;
    co_await sleep_(kFirstCheckWait);
    if (gone()) co_return false;
    auto probing = probe_once();
    net::ProbeOutcome outcome = co_await std::move(probing);
    // One failed probe is tried again at once, and the second outcome replaces the first. Both
    // have to fail before the location is suspected.
    if (!outcome.ok && !gone()) {
      auto again = probe_once();
      outcome = co_await std::move(again);
    }
    if (gone()) co_return false;

    bool network = true;
    // The race past the tunnel tells a dead location from a dead network. It is run when there is
    // a candidate to switch to; otherwise network stays true and the failure is put down to the
    // location.
    if (!outcome.ok && !request_.candidates.empty()) {
      auto racing = race(clone_connect_request(request_));
      network = co_await std::move(racing);
      if (gone()) co_return false;
    }
    if (!network)
      state::log_app_line(state_, fmt::format("{} не отвечает, но и сети мимо туннеля нет — жду сеть, локацию не меняю",
                                              request_.node.name));
    if (outcome.ok) {
      mark_success();
      if (request_.auto_) measurements::set_last_auto_location(state_, request_.node.id);
    }
    // Without a network the failure says nothing about the location, so neither its certificates
    // nor its record in the ping table are touched.
    if (!outcome.ok && network) {
      auto rechecking = recheck_certificates(state_ptr_, env_, request_, generation_);
      // True means certificates were reissued, so the same location gets another try and must not
      // be counted as failed.
      if (co_await std::move(rechecking)) co_return false;
      // The capture took a while: a connection made or ended meanwhile is no longer ours to
      // switch away from or to show as failed.
      if (gone()) co_return false;
      // Has to come before the switch: it reorders request_.candidates in place, and
      // switch_to_candidate takes the first.
      record_location_failure(state_, request_, *env_.run->handles);
      if (!request_.candidates.empty()) {
        switch_to_candidate(clone_connect_request(request_), {}, false);
        co_return false;
      }
    }
    const std::optional<command_error::Hint> hint = outcome.ok ? std::nullopt : error_hint(state_);
    // Reached after a success, or after a failure with nothing to switch to. Clearing the stage
    // ends the display of connection steps in both cases.
    state::update_status(
        state_,
        [&](connection_status::ConnectionStatus& s) {
          s.delayMs = outcome.ok ? std::optional<std::uint32_t>(outcome.ms) : std::nullopt;
          s.probeFailed = !outcome.ok;
          s.hint = hint;
          s.stage.reset();
        },
        *env_.run->handles);
    if (outcome.ok) {
      auto looking = lookup_exit();
      // The exit address is published in a second update, so the delay above is shown without
      // waiting for the lookup.
      if (auto exit = co_await std::move(looking); exit && !gone()) {
        state::update_status(
            state_, [&](connection_status::ConnectionStatus& s) { s.exit = *exit; }, *env_.run->handles);
      }
    } else {
      state::log_app_line(state_, "Проверочный запрос через туннель не прошёл");
    }
    auto reading = proxy_access(state_);
    const auto access = co_await std::move(reading);
    const auto& settings = request_.settings;
    // The routing mode of the current proxy access is preferred, with the request's own as the
    // fallback. If a bypass feature is found the leak check below is not started, and neither is
    // it outside TUN mode.
    const auto bypass = public_ip::probe_bypass_feature(settings.split, settings.splitApps,
                                                        access ? access->routingMode : settings.route.mode, false,
                                                        settings.route.customDirect);
    if (outcome.ok && settings.mode == settings::ConnectionMode::tun && !bypass)
      env_.checks->check_leak(state_ptr_, generation_);

    const std::int64_t now = mono(state_);
    // A failed first check already counts as one failure, which makes the loop begin with the
    // shorter period and skip listening for wake-ups.
    failures_ = outcome.ok ? 0 : 1;
    if (!outcome.ok) first_failure_ = now;
    // Start marks for the loop's periods. Left at 0, they would be measured from the clock's
    // origin instead of from this check.
    last_probe_ = last_wakeup_ = last_download_check_ = last_exit_lookup_ = now;
    last_ok_ = outcome.ok;
    last_ms_ = outcome.ms;
    co_return true;
  }

  // Marks the transport family as working now and ages the location's failure entry without
  // deleting it or changing its count. The last failure is moved to at least an hour ago: one from
  // 10 minutes back becomes 60 minutes old, one from two hours back stays.
  void mark_success() {
    auto table = measurements::lock_ping_table(state_);
    const std::int64_t now = wall(state_);
    const auto family = auto_health::transport_family(request_.node);
    if (family != auto_health::TransportFamily::not_applicable) table->family_marks[family] = now;
    if (auto it = table->failures.find(request_.node.id); it != table->failures.end())
      it->second.last = std::min(it->second.last, now - 3'600'000);
  }

  // Whole seconds, rounded down: 12,900 ms gives 12. It is 0 when no failure series is open.
  std::int64_t seconds_since_first_failure() const {
    return first_failure_ ? (mono(state_) - *first_failure_) / 1000 : 0;
  }

  // True when the cycle began with a wake-up.
  boost::asio::awaitable<bool> wait_cycle(milliseconds period) {
    // During a failure series the pace is already fixed by the period, so wake-ups are not
    // listened for and the cycle counts as an ordinary one.
    if (failures_ > 0) {
      co_await sleep_(period);
      co_return false;
    }
    // The wake-up signal and a detached sleeper share one waiter, and the cycle goes on with
    // whichever answers it. After a wake-up the sleeper still runs to the end of its period, so it
    // captures what it needs by value and does not touch the Supervisor.
    auto [id, waiter] = state_.tunnel_wakeup.listen();
    auto sleep = sleep_;
    boost::asio::co_spawn(
        executor_,
        [sleep, waiter, period]() -> boost::asio::awaitable<void> {
          co_await sleep(period);
          waiter->complete(false);
        },
        boost::asio::detached);
    auto waiting = waiter->wait();
    const bool woken = co_await std::move(waiting);
    // Ends the registration made by listen above, on the timeout path as well as after a wake-up,
    // so registrations do not pile up cycle after cycle.
    state_.tunnel_wakeup.forget(id);
    if (!woken) co_return false;
    const std::int64_t now = mono(state_);
    // Compared with the previous wake-up: after a long enough quiet spell the backoff grown by
    // earlier wake-ups is dropped.
    if (now - last_wakeup_ >= std::chrono::duration_cast<milliseconds>(kWakeBackoffReset).count())
      backoff_ = kWakeBackoffStart;
    last_wakeup_ = now;
    // Spaces probes asked for by wake-ups. With a backoff of 8000 ms, a longer period and the last
    // probe 3000 ms ago, it waits 5000 ms more; a zero or negative rest means probing right away.
    const auto wanted = std::min<milliseconds>(backoff_, period) - milliseconds(now - last_probe_);
    if (wanted > milliseconds(0)) co_await sleep_(wanted);
    // Logged once and armed again by a failed probe in main_loop, so a run of wake-ups with good
    // probes does not repeat the line.
    if (!drop_logged_) {
      state::log_app_line(state_, "Похоже на обрыв (нет ответа от локации) — проверяю связь сейчас");
      drop_logged_ = true;
    }
    co_return true;
  }

  // True when the service reported the tunnel stopped and the exit handling took over.
  boost::asio::awaitable<bool> service_stopped() {
    auto reading = session_of(state_, generation_);
    const auto session = co_await std::move(reading);
    // Engines that do not run through the service have nothing to ask it.
    if (!session || !session->service_tunnel) co_return false;
    auto calling = env_.checks->service_status(state_);
    const service_client::Answer answer = co_await std::move(calling);
    // A disconnect stops the service's tunnel too: its answer then tells of our own stop.
    if (gone()) co_return true;
    // A call that failed is no proof of a stop, so the cycle carries on to the ordinary probe.
    if (!answer) co_return false;
    const service_client::StatusFlags flags = service_client::status_flags(*answer);
    if (flags.running != false) co_return false;
    // Stores the generation rather than a flag, so the refusal stays tied to this connection.
    if (flags.adapterRefused == true) state_.adapter_refused_generation.exchange(generation_);
    state::log_app_line(state_, "Служба сообщила, что туннель остановился");
    // Hands the stop to the core exit task, which decides what follows; the true below ends the
    // supervisor, so the two do not act on the same loss.
    spawn_core_exit_task(executor_, state_ptr_, env_.run,
                         CoreExitReport{.kind = 0, .seq = 0, .label = "sing-box (служба)", .generation = generation_});
    co_return true;
  }

  // True when the supervisor ends here.
  boost::asio::awaitable<bool> handle_outage() {
    auto reading = session_of(state_, generation_);
    auto session = co_await std::move(reading);
    // main_loop sets outage_notified_ after this call, so the sound plays in the first cycle of an
    // outage and not in later ones.
    if (!outage_notified_) play(state_, env_, 1);
    if (!session || outage_handled_) co_return false;
    auto racing = race(clone_connect_request(session->request));
    const bool network = co_await std::move(racing);
    // A working network past the tunnel puts the blame on the location. The outage is then marked
    // handled, so later cycles neither record it again nor plan again until the outage has
    // cleared.
    if (network) {
      outage_handled_ = true;
      record_location_failure(state_, session->request, *env_.run->handles);
      // Planned after the failure is recorded, because recording reorders the candidates of this
      // session copy. Without a plan the supervisor stays and keeps probing.
      auto plan = plan_next_attempt(session->request, session->age_seconds);
      if (plan && !gone()) {
        state::log_app_line(state_,
                            fmt::format("Нет связи через туннель {} с — {}", outage_seconds_, retry_log_text(*plan)));
        toast_switch(session->request.node.name, plan->node.name, *env_.run->handles);
        schedule(std::move(*plan));
        co_return true;
      }
    } else if (!no_network_logged_) {
      // outage_handled_ stays false on this path, so the race is repeated in later cycles and a
      // returning network is noticed; the log line alone is held to one per outage.
      state::log_app_line(state_, "Нет связи через туннель, и сети мимо него тоже нет — жду сеть, локацию не меняю");
      no_network_logged_ = true;
    }
    co_return false;
  }

  // Downloads are tested while plain probes succeed, since an outage explains a failed download by
  // itself. Between a first stall and its confirmation the recheck interval applies, otherwise the
  // regular period.
  bool download_check_due() const {
    if (outage_ || !last_ok_) return false;
    const auto since = milliseconds(mono(state_) - last_download_check_);
    if (stalls_ > 0 && !stall_declared_) return since >= kDownloadRecheck;
    return since >= kDownloadCheckPeriod;
  }

  bool link_busy() {
    auto sample = state_.last_traffic_sample.lock();
    // Without a readable sample the link counts as idle, so the download check is still made.
    if (sample.poisoned() || !sample->has_value()) return false;
    return (*sample)->up + (*sample)->down >= kBusyLinkBytes;
  }

  // True when the supervisor ends here.
  boost::asio::awaitable<bool> download_check() {
    // A busy link leaves last_download_check_ as it was, so the check stays due and is considered
    // again in the next cycle.
    if (!download_check_due() || link_busy()) co_return false;
    last_download_check_ = mono(state_);
    auto checking = env_.checks->probe_download(proxy_, kDownloadTimeout);
    const auto verdict = co_await std::move(checking);
    if (gone()) co_return true;
    if (verdict == engine::DownloadVerdict::ok) {
      if (stall_declared_) state::log_app_line(state_, "Загрузка через туннель снова идёт");
      stalls_ = 0;
      stall_declared_ = false;
      co_return false;
    }
    // A verdict that is neither ok nor stalled changes nothing: earlier stalls stay counted, and a
    // declared stall stays declared.
    if (verdict != engine::DownloadVerdict::stalled) co_return false;
    ++stalls_;
    // The first stall just brings the recheck nearer; the second declares it. Further stalls then
    // stop here until a good download has reset both fields.
    if (stalls_ < 2 || stall_declared_) co_return false;
    stall_declared_ = true;
    auto reading = session_of(state_, generation_);
    auto session = co_await std::move(reading);
    if (session) {
      measurements::record_probe_verdict(state_, session->request.node.id, false);
      record_location_failure(state_, session->request, *env_.run->handles);
      // Switching is left to connections chosen automatically that still have a candidate. For a
      // location picked by hand the supervisor stays and tells the user instead.
      if (session->request.auto_ && !session->request.candidates.empty()) {
        switch_to_candidate(std::move(session->request), "Загрузка через туннель замирает после первых килобайт", true);
        co_return true;
      }
    }
    state::log_app_line(
        state_,
        "Загрузка через туннель замирает после первых килобайт: так режут трафик к этой локации. Выберите "
        "другую или «Авто»");
    play(state_, env_, 1);
    notify_connection_event(state_, *env_.run, engine_control::ConnectionEvent::downloads_stall, request_.node.name);
    co_return false;
  }

  void publish_status() {
    const bool probe_failed = outage_ || stall_declared_;
    // Compares what is shown with the last probe, so an unchanged state raises no status event.
    // For example, a shown 40 ms against a new 55 ms differs, while 40 against 40 with the same
    // failure flag does not.
    const auto shown = state::status_snapshot(state_);
    const bool differs = shown.delayMs.has_value() != last_ok_ ||
                         (shown.delayMs && last_ok_ && *shown.delayMs != last_ms_) || shown.probeFailed != probe_failed;
    if (!differs) return;
    std::optional<command_error::Hint> hint;
    // An outage outranks a stall: its hint is read from the engine's log, while a stall has a
    // fixed one.
    if (outage_)
      hint = error_hint(state_);
    else if (stall_declared_)
      hint = command_error::Hint::traffic_freeze;
    state::update_status(
        state_,
        [&](connection_status::ConnectionStatus& s) {
          // A failed probe short of an outage falls through both branches and keeps the delay
          // already shown; an outage clears it.
          if (last_ok_)
            s.delayMs = last_ms_;
          else if (outage_)
            s.delayMs.reset();
          s.probeFailed = probe_failed;
          s.hint = hint;
        },
        *env_.run->handles);
  }

  boost::asio::awaitable<void> refresh_exit() {
    if (!last_ok_ || milliseconds(mono(state_) - last_exit_lookup_) < kExitLookupPeriod) co_return;
    // Stamped before the lookup, so a lookup that finds nothing also waits a full period before
    // the next.
    last_exit_lookup_ = mono(state_);
    auto looking = lookup_exit();
    const auto exit = co_await std::move(looking);
    if (!exit || gone()) co_return;
    const auto shown = state::status_snapshot(state_).exit;
    // The same address and country again are not published, which spares a status event.
    if (shown && shown->ip == exit->ip && shown->countryCode == exit->countryCode) co_return;
    state::update_status(state_, [&](connection_status::ConnectionStatus& s) { s.exit = *exit; }, *env_.run->handles);
  }

  boost::asio::awaitable<void> main_loop() {
    for (;;) {
      milliseconds period = kNormalPeriod;
      // Failures are followed up at the shorter period until the series reaches kOutageSeconds;
      // after that the normal period returns.
      if (failures_ > 0 && seconds_since_first_failure() < kOutageSeconds) period = kFailurePeriod;
      auto waiting = wait_cycle(period);
      const bool woken = co_await std::move(waiting);
      if (gone()) co_return;
      // Asked before probing, so a tunnel the service knows to be stopped goes to the exit
      // handling instead of being counted as a failed probe.
      auto asking = service_stopped();
      if (co_await std::move(asking)) co_return;

      auto probing = probe_once();
      const auto outcome = co_await std::move(probing);
      last_probe_ = mono(state_);
      if (gone()) co_return;
      last_ok_ = outcome.ok;
      last_ms_ = outcome.ms;
      if (outcome.ok) {
        failures_ = 0;
        first_failure_.reset();
        // A wake-up followed by a good probe was a false alarm, so the next one waits twice as
        // long, up to the cap. A failed probe puts the backoff back to its start.
        if (woken) backoff_ = std::min<milliseconds>(backoff_ * 2, kWakeBackoffMax);
        outage_seconds_ = 0;
        outage_ = false;
      } else {
        ++failures_;
        if (!first_failure_) first_failure_ = mono(state_);
        backoff_ = kWakeBackoffStart;
        drop_logged_ = false;
        // One is added to the rounded-down seconds, so the messages do not speak of 0 s: a series
        // begun just now gives 1, one of 12.9 s gives 13.
        outage_seconds_ = seconds_since_first_failure() + 1;
        // Needs both enough failures and enough time, so neither a quick burst nor one failure
        // followed by a long gap counts as an outage.
        outage_ = failures_ >= kOutageFailures && seconds_since_first_failure() >= kOutageSeconds;
      }
      // Arms the once-per-outage actions again, so the next outage is logged and handled afresh.
      if (!outage_) {
        no_network_logged_ = false;
        outage_handled_ = false;
      }
      if (outage_) {
        auto handling = handle_outage();
        if (co_await std::move(handling)) co_return;
      }
      if (gone()) co_return;
      auto checking = download_check();
      if (co_await std::move(checking)) co_return;
      publish_status();
      // Comes after handle_outage, which returns earlier when it has scheduled a reconnect; the
      // user is notified when the outage goes on with this connection.
      if (outage_ && !outage_notified_) {
        outage_notified_ = true;
        state::log_app_line(state_, fmt::format("Нет связи через туннель уже {} с", outage_seconds_));
        notify_connection_event(state_, *env_.run, engine_control::ConnectionEvent::no_tunnel_traffic,
                                request_.node.name);
      } else if (!outage_) {
        outage_notified_ = false;
      }
      auto refreshing = refresh_exit();
      co_await std::move(refreshing);
    }
  }

  // The two shared pointers must stay declared ahead of the references and of sleep_: members are
  // initialized in declaration order, and these are built from them.
  std::shared_ptr<state::AppState> state_ptr_;
  std::shared_ptr<const SupervisorEnv> env_ptr_;
  state::AppState& state_;
  const SupervisorEnv& env_;
  engine_types::ConnectRequest request_;
  std::optional<net::LocalProxy> proxy_;
  std::uint64_t generation_;
  Sleep sleep_;
  boost::asio::any_io_executor executor_;

  std::uint32_t failures_ = 0;
  // Set from the first failure of a series until the next good probe. Like the other time fields
  // here it holds monotonic milliseconds.
  std::optional<std::int64_t> first_failure_;
  std::int64_t last_probe_ = 0;
  std::int64_t last_wakeup_ = 0;
  milliseconds backoff_ = kWakeBackoffStart;
  bool drop_logged_ = false;
  bool outage_ = false;
  std::int64_t outage_seconds_ = 0;
  bool outage_notified_ = false;
  bool no_network_logged_ = false;
  bool outage_handled_ = false;
  // Counts stalled downloads since the last good one; stall_declared_ is set when it reaches 2.
  std::uint32_t stalls_ = 0;
  bool stall_declared_ = false;
  std::int64_t last_download_check_ = 0;
  std::int64_t last_exit_lookup_ = 0;
  bool last_ok_ = false;
  std::uint32_t last_ms_ = 0;
};

// Indexed by the numeric value of TransportFamily, so the order must follow that enum. The labels
// also end up in the toast key switch.method.<label>, so renaming one changes the key.
constexpr std::string_view kFamilyLabels[] = {"udp", "reality_tcp", "reality_http", "tls", "plain"};

}  // namespace

std::shared_ptr<SupervisorChecks> program_supervisor_checks(net::ProbeEnv probe_env, net::ExitProbeEnv exit_env,
                                                            boost::asio::any_io_executor executor,
                                                            const lib::AppHandleCell& handles, net::DnsEnv outside) {
  return std::make_shared<ProgramSupervisorChecks>(std::move(probe_env), std::move(exit_env), std::move(executor),
                                                   handles, std::move(outside));
}

// The supervisor lives in this coroutine's frame. Its member coroutines work through this, so the
// frame has to stay until run() has finished, which the await ensures.
boost::asio::awaitable<void> supervise_connection(std::shared_ptr<state::AppState> state,
                                                  std::shared_ptr<const SupervisorEnv> env, SupervisorStart start) {
  Supervisor supervisor(std::move(state), std::move(env), std::move(start));
  auto running = supervisor.run();
  co_await std::move(running);
}

// Enters the failure in the ping table, reorders the request's candidates by it, and announces a
// failing transport family when this failure is what tipped it over.
void record_location_failure(state::AppState& state, engine_types::ConnectRequest& request,
                             const lib::AppHandleCell& cell) {
  using auto_health::TransportFamily;
  bool was_failing = false;
  bool now_failing = false;
  const auto family = auto_health::transport_family(request.node);
  const bool known = family != TransportFamily::not_applicable;
  {
    auto table = measurements::lock_ping_table(state);
    const std::int64_t now = wall(state);
    // Judged before and after the entry changes, under one lock and with one time value, so a
    // difference can come from this failure alone.
    was_failing = known && auto_health::family_failing(*table, family, now);
    auto& entry = table->failures[request.node.id];
    // A gap longer than kFailureSeriesMs begins a new series at 1; within it the count climbs, say
    // from 2 to 3. mark_success widens this gap by moving the last failure back.
    entry.count = now - entry.last > kFailureSeriesMs ? 1 : entry.count + 1;
    entry.last = now;
    entry.family = family;
    now_failing = known && auto_health::family_failing(*table, family, now);
    const auto& health = *table;
    ordering::stable_sort_by(request.candidates, [&](const Node& node) {
      const auto verdict = static_cast<int>(auto_health::server_health_verdict(health, node, now));
      const bool same_family = known && auto_health::transport_family(node) == family;
      // The verdict is compared first; within one verdict false sorts before true, which puts
      // other transport families ahead of the one that just failed. Remaining ties keep their
      // order, as the sort is stable.
      return std::pair(verdict, same_family);
    });
  }
  // Announces the change to failing, not the state, so further failures of the same family stay
  // quiet.
  if (was_failing || !now_failing) return;
  const auto index = static_cast<std::size_t>(family);
  if (index >= std::size(kFamilyLabels)) return;
  const std::string_view label = kFamilyLabels[index];
  state::log_app_line(
      state, fmt::format("Способ «{}» не прошёл уже на двух локациях — похоже, его режет сеть. Автовыбор пробует "
                         "другие способы",
                         label));
  // Without an application handle the log line above is the sole announcement.
  if (const auto handle = cell.get())
    (void)events::emit_text_event(*handle, "toast-key", fmt::format("switch.method.{}", label));
}

// Looks for pinned certificates that the node's servers have since replaced. True tells the caller
// to stop, as a reissue was accepted; false covers no pinned targets, unchanged certificates and
// ones that changed along with their key.
boost::asio::awaitable<bool> recheck_certificates(std::shared_ptr<state::AppState> state_ptr, const SupervisorEnv& env,
                                                  const engine_types::ConnectRequest& request,
                                                  std::uint64_t generation) {
  auto& state = *state_ptr;
  std::vector<certpin::PinTarget> targets;
  {
    const auto pins = state.cert_pins.read();
    if (pins.poisoned()) co_return false;
    // Keeps the targets that have a pin, under a read lock that ends with this block, before the
    // slow capture begins.
    for (auto& target : certpin::collect_pin_targets(request.node))
      if (pins->contains(target.key)) targets.push_back(std::move(target));
  }
  if (targets.empty()) co_return false;
  auto capturing = env.capture(targets, request.direct_dns);
  const auto captured = co_await std::move(capturing);

  std::vector<std::string> reissued;
  std::vector<std::string> changed;
  {
    // Held from loading to saving, so another holder of this lock cannot write the pin file in
    // between and lose its change.
    auto turn = state.pin_file.lock();
    auto file = storage::load_pins(*env.store, state.data_dir);
    // Captures are matched to targets by position, and the shorter list bounds the loop.
    for (std::size_t i = 0; i < targets.size() && i < captured.size(); ++i) {
      const auto& target = targets[i];
      const auto& capture = captured[i];
      const auto pin = file.find(target.key);
      // No captured certificate, or a pin that has left the file since the check above, gives
      // nothing to compare.
      if (!capture.der || pin == file.end()) continue;
      const std::string cert = certpin::cert_sha256(*capture.der);
      if (cert == pin->second.cert) continue;
      // A certificate that passed validation needs no pin to vouch for it, so the old pin is
      // removed rather than replaced.
      if (capture.validated) {
        file.erase(pin);
        reissued.push_back(target.serverName);
        continue;
      }
      const auto key = certpin::spki_sha256(*capture.der);
      // Without validation, the same public key is what links the new certificate to the pinned
      // one. Both keys must be known; a pin stored without a key goes on to the changed list.
      if (pin->second.key && key && *pin->second.key == *key) {
        engine::insert_pin(file, target.key,
                           storage::Pin{.cert = cert, .key = *key, .at = state::now_ms(*state.runtime->clock)});
        reissued.push_back(target.serverName);
        continue;
      }
      // The stored pin is left as it is, so the new certificate is not accepted by this check.
      changed.push_back(target.serverName);
    }
    if (!reissued.empty()) {
      (void)storage::save_pins(*env.store, state.data_dir / "cert-pins.json", file);
      auto published = state.cert_pins.write();
      // The in-memory map is replaced by a copy of the file's contents, so the next connection
      // uses the same pins as were just written.
      if (!published.poisoned()) *published = storage::clone_pin_map(file);
    }
  }
  if (!reissued.empty()) {
    state::log_app_line(state,
                        fmt::format("Сервер {} переиздал сертификат тем же ключом — пин обновлён, переподключаюсь",
                                    fmt::join(reissued, ", ")));
    // If another connection has taken over, no retry is scheduled, yet true is still returned: the
    // caller has to end either way.
    if (!moved_on(state, generation)) {
      auto executor = co_await boost::asio::this_coro::executor;
      schedule_retry(executor, state_ptr, env.run, clone_connect_request(request), milliseconds(0), generation);
    }
    co_return true;
  }
  if (!changed.empty())
    state::log_app_line(state,
                        fmt::format("Сертификат сервера {} сменился вместе с ключом и не совпадает с закреплённым — "
                                    "соединение не доверено. Если сервис менял сертификат, сбросьте сохранённые "
                                    "сертификаты в настройках",
                                    fmt::join(changed, ", ")));
  co_return false;
}

}  // namespace engine
