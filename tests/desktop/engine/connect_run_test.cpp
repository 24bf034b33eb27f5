/*
 * Drives connect_run and the handling of engine exits with the engine start, kill switch, pin
 * check, sounds and notices all scripted. Each start takes the next StartStep from a queue, and
 * the fakes record what they were called with, so a test sets up the steps, connects, and then
 * compares the records, status, log lines and app events. Pauses go through a sleeper that moves
 * on when a test calls advance, which is why a retry is first left pending and then released. Exit
 * reports are matched to a session by its generation and engine number, so those have to agree
 * between the scripted start and the report.
 */
#include "desktop/engine/connect_run.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/connect_handoff.hpp"
#include "desktop/engine/core_exit.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/net/http.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/log_sink.hpp"
#include "support/disconnect_env.hpp"
#include "support/run_fakes.hpp"

namespace {

using command_error::CommandError;
using engine_types::ConnectRequest;
using namespace std::chrono_literals;

Node location(std::string id) { return test_support::test_location(std::move(id)); }

// One scripted engine start: a failure, or a session (with an engine process numbered `seq`),
// and engine lines logged before it answers.
struct StartStep {
  // When set, the start fails with this error and seq is ignored.
  std::optional<CommandError> error;
  std::vector<std::string> lines;
  // Zero means a session without an engine process, which is enough for tests that report no exit.
  std::uint64_t seq = 0;
};

StartStep failing(command_error::Code code, std::string message, std::vector<std::string> lines = {}) {
  StartStep step;
  step.error = CommandError{code, std::move(message), std::nullopt};
  step.lines = std::move(lines);
  return step;
}

StartStep running(std::uint64_t seq) {
  StartStep step;
  step.seq = seq;
  return step;
}

class ConnectRun : public test_support::DisconnectEnv {
 protected:
  // The base class comes first because the fakes below use its app and sleeper. World is filled in
  // before env is made from it, and it stays reachable so that single tests can still swap one of
  // its functions.
  void SetUp() override {
    DisconnectEnv::SetUp();
    // Retries take the live settings: the same mode as the requests below.
    app->settings.write()->mode = settings::ConnectionMode::system_proxy;
    world = std::make_shared<test_support::ScriptedRun>();
    auto* fake = world.get();
    // Retry delays use the test's sleeper, so no real time passes and a pending retry stays
    // pending until advance covers its delay.
    fake->pause_with = sleeper.sleep();
    fake->start_core =
        [this](std::shared_ptr<state::AppState> state, ConnectRequest request,
               std::uint64_t generation) -> boost::asio::awaitable<std::expected<engine::StartedCore, CommandError>> {
      // The call is recorded before the outcome is known, so starts counts failed attempts too. An
      // empty queue means a successful start without an engine process.
      starts.push_back({request, generation});
      // The step is copied, since pop_front would leave a reference to it dangling.
      StartStep step = steps.empty() ? StartStep{} : steps.front();
      if (!steps.empty()) steps.pop_front();
      // The lines go to the log before the error is returned, because the hint of a failure is
      // worked out from what the engine logged.
      for (const auto& line : step.lines) state::append_log_line(*state->runtime, "xray", line);
      if (on_start) on_start();
      if (step.error) co_return std::unexpected(*step.error);
      auto started = test_support::started_core(state, request, generation);
      // Only a numbered step gets a core; an exit report has to carry the same number to be
      // accepted for this session.
      if (step.seq) {
        started.session->core.emplace();
        started.session->core->seq = step.seq;
      }
      started.metrics_port = 11111;
      co_return started;
    };
    fake->verify_pin = [this](state::AppState&, Node,
                              dns::DnsServer) -> boost::asio::awaitable<std::vector<std::string>> {
      // No test advances these 10 s, so the run can finish only because the raised stop cuts the
      // wait short.
      if (stop_during_pin) {
        engine::signal_stop(*app);
        // A capture that takes its time: the stop wins.
        auto waiting = sleeper.sleep()(10s);
        co_await std::move(waiting);
      }
      co_return pinned;
    };
    fake->enable_kill_switch = [this](state::AppState&, const settings::Settings&, const dns::DnsServer&,
                                      bool tunnel) -> boost::asio::awaitable<service_client::Answer> {
      // Records whether the call asks for the tunnel permit, then hands out the queued answers in
      // order. With the queue empty it answers with an empty object, which counts as success.
      kill_switch_calls.push_back(tunnel);
      if (!kill_switch_answers.empty()) {
        auto answer = kill_switch_answers.front();
        kill_switch_answers.pop_front();
        co_return answer;
      }
      co_return json::Value::object();
    };
    fake->sounds_to = [this](state::AppState&, int kind) { sounds.push_back(kind); };
    fake->notices_to = [this](std::string text) { notices.push_back(std::move(text)); };
    // Nothing is polled or supervised in the background; just the generation is kept, to compare
    // it with that of the session.
    fake->start_poller = [this](engine::PollerStart p) { pollers.push_back(p.generation); };
    fake->supervise = [this](engine::SupervisorStart s) { supervisors.push_back(s.generation); };
    env = test_support::run_env_of(world);
  }

  // A session left in the slot holds the state that holds it.
  void TearDown() override { clear_engine_slot(); }

  // Returns once the run itself has ended, which is not the same as being connected: an automatic
  // start that failed and planned a retry also returns success, with the status still at
  // connecting. The result is dereferenced unchecked, so run has to drive the task to its end.
  std::expected<void, CommandError> connect(ConnectRequest r) {
    std::optional<std::expected<void, CommandError>> result;
    auto task = [&]() -> boost::asio::awaitable<void> {
      auto running = engine::connect_run(app, env, std::move(r));
      result = co_await std::move(running);
    };
    run(task());
    return *result;
  }

  // Fits exits that are handled without a sleep. The tests of tunnel engine exits use start and
  // advance instead, since the handler pauses there before it decides and nobody would move the
  // clock during run.
  void report_exit(engine::CoreExitReport report) { run(engine::handle_adapter_refused(app, env, std::move(report))); }

  // Copies the pointer under the engine lock and lets the lock go before returning; the result is
  // null when the slot is empty.
  std::shared_ptr<engine::EngineSession> session() {
    std::shared_ptr<engine::EngineSession> out;
    auto task = [&]() -> boost::asio::awaitable<void> {
      auto locking = state::lock_engine(*app->runtime);
      auto guard = co_await std::move(locking);
      out = guard->session;
    };
    run(task());
    return out;
  }

  // Compares whole lines, so a text that is only part of a logged line does not count.
  bool logged(std::string_view text) const {
    for (const auto& line : log_lines())
      if (line == text) return true;
    return false;
  }

  // Reads the app handle shared by the tests, hence static. Payloads keep the order in which they
  // were emitted.
  static std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : tests::shared_app_handle().events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  // What start_core was given on one call, retries included, so starts[1] shows the request as the
  // retry planned it.
  struct Start {
    ConnectRequest request;
    std::uint64_t generation = 0;
  };

  std::shared_ptr<test_support::ScriptedRun> world;
  std::shared_ptr<engine::RunEnv> env;
  std::deque<StartStep> steps;
  std::function<void()> on_start;
  std::vector<Start> starts;
  std::vector<std::string> pinned;
  bool stop_during_pin = false;
  std::deque<service_client::Answer> kill_switch_answers;
  // One entry per call, holding its tunnel argument: {false, true} means first without the tunnel
  // permit, then with it.
  std::vector<bool> kill_switch_calls;
  // In these tests 0 is recorded for a made connection and 1 for an error.
  std::vector<int> sounds;
  std::vector<std::string> notices;
  std::vector<std::uint64_t> pollers;
  std::vector<std::uint64_t> supervisors;
};

TEST_F(ConnectRun, ASuccessfulStartPublishesLogsAndHandsTheConnectionOn) {
  pinned = {"vpn.example"};
  app->settings.write()->notifications.connected = true;
  ConnectRequest r = request();
  // The live settings say system proxy, so the "tun" in the first event proves that the mode is
  // taken from the request.
  r.settings.mode = settings::ConnectionMode::tun;
  r.auto_ = true;
  ASSERT_TRUE(connect(r));

  const auto events = connection_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_NE(events.front().find(R"("status":"connecting","nodeId":"a","mode":"tun","auto":true,"since":null)"),
            std::string::npos)
      << events.front();
  EXPECT_NE(events.front().find(R"("stage":"starting","attempt":0,"attempts":0)"), std::string::npos);
  const auto s = status();
  EXPECT_EQ(s.status, connection_status::ConnectionState::connected);
  EXPECT_EQ(s.stage, connection_status::ConnectStage::checking);
  EXPECT_EQ(s.since, state::now_ms(*clock));
  EXPECT_FALSE(s.recovering);

  EXPECT_TRUE(logged("Подключение: Loc-a (vless/tcp)"));
  EXPECT_TRUE(logged("Сертификат сервера vpn.example закреплён: дальше принимается только он (вместо allowInsecure)"));
  EXPECT_TRUE(logged("Подключено"));
  EXPECT_EQ(sounds, std::vector<int>{0});
  EXPECT_EQ(notices, std::vector<std::string>{"Подключено: Loc-a"});
  // One generation number ties the run together: the start, the poller, the supervisor and the
  // session must all carry the value the app holds, or later exits and updates could not be
  // matched to this connection.
  const std::uint64_t generation = app->engine_generation.load();
  EXPECT_EQ(pollers, std::vector<std::uint64_t>{generation});
  EXPECT_EQ(supervisors, std::vector<std::uint64_t>{generation});
  EXPECT_EQ(starts.at(0).generation, generation);
  const auto endpoint = state::engine_proxy_endpoint(*app);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->socks_port, 10808);
  EXPECT_EQ(endpoint->auth, std::make_pair(std::string("u1"), std::string("p1")));
  EXPECT_FALSE(app->proxy_mode_run.load());
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->generation, generation);
}

// The first session is still held here when the second is compared with it, so its address cannot
// be reused and the inequality really means a new object.
TEST_F(ConnectRun, AnEarlierSessionInTheSlotIsStoppedFirst) {
  ASSERT_TRUE(connect(request("a")));
  const auto first = session();
  ASSERT_TRUE(connect(request("b")));
  EXPECT_NE(session(), first);
  EXPECT_EQ(session()->request.node.id, "b");
  EXPECT_TRUE(app->proxy_mode_run.load());
}

// With two candidates, attempt 3 of an automatic request is published as 3 of 8, while attempt 1
// is published as 0 of 0. The events are cleared in between so that front() belongs to the second
// connect.
TEST_F(ConnectRun, AttemptCountersFollowTheRequest) {
  ConnectRequest r = request("a", {"b", "c"});
  r.auto_ = true;
  r.attempt = 3;
  ASSERT_TRUE(connect(r));
  EXPECT_NE(connection_events().front().find(R"("attempt":3,"attempts":8)"), std::string::npos);
  tests::shared_app_handle().clear();
  r.attempt = 1;
  ASSERT_TRUE(connect(r));
  EXPECT_NE(connection_events().front().find(R"("attempt":0,"attempts":0)"), std::string::npos);
}

// Traces one automatic request through its plans. Attempt 0 on "a" becomes a restart of "a" as
// attempt 2; that one becomes "b" as attempt 3, with "c" left in the list and restarted back to
// false, so "b" gets a restart of its own.
TEST(PlanNextAttempt, RestartsOnceThenMovesToTheNextCandidate) {
  ConnectRequest r;
  r.node = location("a");
  r.candidates = {location("b"), location("c")};
  r.auto_ = true;
  r.attempt = 0;

  auto first = engine::plan_next_attempt(r, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->node.id, "a");
  EXPECT_TRUE(first->restarted);
  EXPECT_TRUE(first->recovering);
  EXPECT_EQ(first->attempt, 2u);
  EXPECT_EQ(engine::retry_log_text(*first), "перезапускаю подключение к Loc-a");

  auto second = engine::plan_next_attempt(*first, 10);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->node.id, "b");
  EXPECT_FALSE(second->restarted);
  EXPECT_EQ(second->attempt, 3u);
  EXPECT_EQ(second->candidates.size(), 1u);
  EXPECT_EQ(engine::retry_log_text(*second), "автовыбор переключается на Loc-b");

  // A session that lived long enough begins afresh on the same location.
  auto healthy = engine::plan_next_attempt(*first, 300);
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->node.id, "a");
  EXPECT_EQ(healthy->attempt, 2u);
  EXPECT_TRUE(healthy->restarted);
  // The boundary is inclusive: 300 seconds earn a new restart and 299 do not. The attempt count
  // also begins again at 2 for the healthy session.
  EXPECT_FALSE(engine::plan_next_attempt(*first, 299)->restarted);

  // Both requests come from one whose restart is spent. Without automatic choice, or with no
  // candidate left, there is nothing more to try and the plan is empty.
  ConnectRequest manual = *first;
  manual.auto_ = false;
  EXPECT_FALSE(engine::plan_next_attempt(manual, 10));
  ConnectRequest exhausted = *first;
  exhausted.candidates.clear();
  EXPECT_FALSE(engine::plan_next_attempt(exhausted, 10));
}

TEST(ConnectionNotice, TextsFollowTheSwitchesTheWindowAndTheLanguage) {
  using engine_control::ConnectionEvent;
  settings::Settings s;
  s.notifications.connected = true;
  s.notifications.disconnected = true;
  s.notifications.dropped = true;
  // An empty text stands for no notice at all.
  struct Case {
    std::string language;
    bool visible;
    ConnectionEvent event;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"ru", false, ConnectionEvent::connected, "Подключено: X"},
      {"en", false, ConnectionEvent::connected, "Connected: X"},
      {"EN", false, ConnectionEvent::connected, "Подключено: X"},
      {"ru", false, ConnectionEvent::restored, "Связь восстановлена: X"},
      {"en", false, ConnectionEvent::restored, "Connection restored: X"},
      {"ru", true, ConnectionEvent::connected, std::nullopt},
      {"ru", false, ConnectionEvent::disconnected, "VPN отключён"},
      {"en", true, ConnectionEvent::disconnected, std::nullopt},
      {"ru", true, ConnectionEvent::no_tunnel_traffic, "Нет связи через VPN. Попробуйте другую локацию."},
      {"en", true, ConnectionEvent::downloads_stall,
       "Sites open through the VPN, but downloads stall. Try another location."},
      {"ru", true, ConnectionEvent::engine_stopped, "Подключение оборвалось: ядро VPN остановилось."},
      {"en", false, ConnectionEvent::engine_stopped, "The connection dropped: the VPN core stopped."},
  };
  // The table holds two rules that are easy to miss. The language is compared exactly, so "EN"
  // gets the Russian text. A visible window silences connected, restored and disconnected, but not
  // the notices about lost or stalling traffic or a stopped engine.
  for (const auto& c : cases) {
    s.language = c.language;
    EXPECT_EQ(engine::connection_notice_text(s, c.visible, c.event, "X"), c.text) << c.language << int(c.event);
  }
  // The switches cover more than their own event: dropped also governs a stopped engine, and
  // connected also governs a restored connection.
  s.notifications.dropped = false;
  EXPECT_FALSE(engine::connection_notice_text(s, false, ConnectionEvent::engine_stopped, "X"));
  s.notifications.connected = false;
  EXPECT_FALSE(engine::connection_notice_text(s, false, ConnectionEvent::restored, "X"));
}

TEST_F(ConnectRun, ARecoveringRequestNoticesTheRestoredConnectionAndAVisibleWindowNone) {
  app->settings.write()->notifications.connected = true;
  ConnectRequest r = request();
  r.recovering = true;
  ASSERT_TRUE(connect(r));
  EXPECT_EQ(notices, std::vector<std::string>{"Связь восстановлена: Loc-a"});
  app->runtime->window_visible.store(true);
  ASSERT_TRUE(connect(request()));
  // The count stays at one from the first connect, so the second one with the window visible added
  // nothing.
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(ConnectRun, ADisconnectWhileWaitingForTheLockEndsTheRunSilently) {
  ConnectRequest r = request();
  r.connect_ticket = app->connect_seq.load();
  // Kept in an optional outside the coroutine so that the lock stays taken after hold has ended
  // and can be released later with reset.
  std::optional<state::EngineLock::Guard> held;
  auto hold = [&]() -> boost::asio::awaitable<void> {
    auto locking = state::lock_engine(*app->runtime);
    held.emplace(co_await std::move(locking));
  };
  run(hold());
  std::optional<std::expected<void, CommandError>> result;
  auto connecting = [&]() -> boost::asio::awaitable<void> {
    auto running = engine::connect_run(app, env, r);
    result = co_await std::move(running);
  };
  auto run_done = start(connecting());
  auto stop_done = start(engine::stop_connection(*app));
  // The lock is released only once the stop has been raised. Released earlier, the waiting run
  // could take it first and start an engine, and the test would no longer cover this case.
  spin_until([&] { return app->stop_signal.get(); });
  held.reset();
  spin_until([&] { return *run_done && *stop_done; });
  // A run that was cancelled counts as success, not as an error to show.
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(starts.empty());
  for (const auto& e : connection_events()) EXPECT_EQ(e.find("connecting"), std::string::npos) << e;
  EXPECT_FALSE(logged("Подключение: Loc-a (vless/tcp)"));
}

TEST_F(ConnectRun, AStopDuringThePinCheckStopsTheFreshSession) {
  pinned = {"vpn.example"};
  stop_during_pin = true;
  // The stop signal that fired during the capture is seen after the start.
  ASSERT_TRUE(connect(request()));
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_FALSE(logged("Сертификат сервера vpn.example закреплён: дальше принимается только он (вместо allowInsecure)"));
  EXPECT_TRUE(logged("Подключение отменено"));
  EXPECT_FALSE(session());
  EXPECT_TRUE(pollers.empty());
  // Only the stop signal is raised here. No stop_connection follows to publish the disconnected
  // state, and the cancelled run leaves the status as it was.
  EXPECT_EQ(status().status, connection_status::ConnectionState::connecting);
}

// Follows a request from "a" through "b" to "c". A location that fails to start is not restarted;
// each failure moves straight to the next candidate after a 2 s pause, and the attempt numbers run
// 2, 3.
TEST_F(ConnectRun, AFailedAutomaticStartMovesToTheNextCandidate) {
  steps = {failing(command_error::Code::core_failed, "boom"), failing(command_error::Code::core_timeout, "slow"),
           StartStep{}};
  ConnectRequest r = request("a", {"b", "c"});
  r.auto_ = true;
  ASSERT_TRUE(connect(r));
  EXPECT_TRUE(logged("Ошибка подключения: core_failed boom"));
  EXPECT_TRUE(logged("Loc-a не запустилась — автовыбор переключается на Loc-b"));
  EXPECT_EQ(sounds, std::vector<int>{1});
  EXPECT_EQ(events_named("toast-vars"),
            std::vector<std::string>{R"(["switch.fallback",{"from":"Loc-a","to":"Loc-b"}])"});
  EXPECT_EQ(status().status, connection_status::ConnectionState::connecting);
  EXPECT_TRUE(status().recovering);
  EXPECT_EQ(starts.size(), 1u);

  advance(2s);
  spin_until([&] { return starts.size() >= 2; });
  EXPECT_EQ(starts[1].request.node.id, "b");
  EXPECT_EQ(starts[1].request.attempt, 2u);
  EXPECT_TRUE(starts[1].request.recovering);
  // The earlier error code travels with the retry, because a second failure with the same code
  // ends the run instead of moving on.
  EXPECT_EQ(starts[1].request.previous_failure, command_error::Code::core_failed);

  // core_timeout differs from core_failed: the next candidate after another 2 s.
  spin_until([&] { return logged("Loc-b не запустилась — автовыбор переключается на Loc-c"); });
  advance(2s);
  spin_until([&] { return status().status == connection_status::ConnectionState::connected; });
  EXPECT_EQ(starts.at(2).request.node.id, "c");
  EXPECT_EQ(starts.at(2).request.attempt, 3u);
  // Recovering runs play no error sound.
  EXPECT_EQ(sounds, (std::vector<int>{1, 0}));
}

// Candidate "c" is still unused when the run gives up: two core_failed in a row are enough. The
// sleeper being empty shows that no further retry is waiting.
TEST_F(ConnectRun, TheSameFailureTwiceGivesUp) {
  steps = {failing(command_error::Code::core_failed, "boom"), failing(command_error::Code::core_failed, "boom")};
  ConnectRequest r = request("a", {"b", "c"});
  r.auto_ = true;
  ASSERT_TRUE(connect(r));
  advance(2s);
  spin_until([&] { return status().status == connection_status::ConnectionState::error; });
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_EQ(status().error->code, command_error::Code::core_failed);
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

// Candidate "b" is not tried because the request is not automatic. The node_refused hint comes
// from the logged "connection refused" line, not from the error itself, which says only that xray
// ended.
TEST_F(ConnectRun, AManualStartFailsWithTheHintOfTheEngineLines) {
  steps = {failing(command_error::Code::core_failed, "xray ended", {"dial tcp 203.0.113.4:443: connection refused"})};
  const auto result = connect(request("a", {"b"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, command_error::Code::core_failed);
  EXPECT_EQ(result.error().hint, command_error::Hint::node_refused);
  EXPECT_EQ(status().status, connection_status::ConnectionState::error);
  EXPECT_EQ(status().error, result.error());
  EXPECT_EQ(sounds, std::vector<int>{1});
  EXPECT_EQ(starts.size(), 1u);
}

// The clock offset is 90 s and is stamped with the current monotonic time, so it counts as just
// measured. Together with the expired certificate in the engine line it turns the hint into the
// one about the clock.
TEST_F(ConnectRun, ACertificateFailureWithAWrongClockHintsAtTheClock) {
  *app->runtime->clock_offsets->cell().lock() =
      net::ClockOffset{.offset_ms = 90'000, .measured_monotonic_ms = clock->monotonic_ms()};
  steps = {failing(command_error::Code::core_failed, "xray ended",
                   {"tls: failed to verify certificate: x509: certificate has expired"})};
  const auto result = connect(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().hint, command_error::Hint::clock);
}

TEST_F(ConnectRun, AFailedKillSwitchIsReportedAndTheStartGoesOn) {
  kill_switch_answers = {
      std::unexpected(CommandError{command_error::Code::service_unavailable, "no pipe", std::nullopt})};
  ConnectRequest r = request();
  r.settings.killSwitch = true;
  ASSERT_TRUE(connect(r));
  EXPECT_TRUE(logged("Kill switch не включён: service_unavailable no pipe"));
  EXPECT_EQ(events_named("toast-key"), std::vector<std::string>{R"(["killswitch.failed","service_unavailable"])"});
  EXPECT_EQ(status().status, connection_status::ConnectionState::connected);
}

// The only call is the one before the start, made without the tunnel permit. It succeeded, so
// after the failed start there is no permit to take back and no second call.
TEST_F(ConnectRun, AFailedTunStartKeepsAWorkingKillSwitchAsItIs) {
  steps = {failing(command_error::Code::core_failed, "boom")};
  ConnectRequest r = request();
  r.settings.mode = settings::ConnectionMode::tun;
  r.settings.killSwitch = true;
  ASSERT_FALSE(connect(r));
  EXPECT_EQ(kill_switch_calls, std::vector<bool>{false});
}

// The first call fails, so the earlier kill switch stays in force and may still let the tunnel
// through. That is why the failed start is followed by a second call, again without the tunnel.
TEST_F(ConnectRun, AFailedTunStartDropsTheTunnelPermitOfAnEarlierKillSwitch) {
  app->kill_switch_active.store(true);
  kill_switch_answers = {std::unexpected(CommandError{command_error::Code::service_error, "busy", std::nullopt})};
  steps = {failing(command_error::Code::core_failed, "boom")};
  ConnectRequest r = request();
  r.settings.mode = settings::ConnectionMode::tun;
  r.settings.killSwitch = true;
  ASSERT_FALSE(connect(r));
  EXPECT_EQ(kill_switch_calls, (std::vector<bool>{false, false}));
}

// The order counts: the switch is first rebuilt without the tunnel and gets its permit only after
// the start has succeeded.
TEST_F(ConnectRun, ATunStartUnderAKillSwitchGivesTheTunnelItsPermit) {
  app->kill_switch_active.store(true);
  ConnectRequest r = request();
  r.settings.mode = settings::ConnectionMode::tun;
  r.settings.killSwitch = true;
  ASSERT_TRUE(connect(r));
  EXPECT_EQ(kill_switch_calls, (std::vector<bool>{false, true}));
}

TEST_F(ConnectRun, AConnectWithinTheTwoSecondsCancelsTheRetry) {
  steps = {failing(command_error::Code::core_failed, "boom")};
  ConnectRequest r = request("a", {"b"});
  r.auto_ = true;
  ASSERT_TRUE(connect(r));
  // Raising the counter stands in for a newer connect. The retry that was waiting finds its turn
  // outdated after the 2 s and starts nothing.
  app->connect_seq.fetch_add(1);
  advance(2s);
  EXPECT_EQ(starts.size(), 1u);
}

TEST_F(ConnectRun, ARetryTakesTheLiveSettingsAndTheFlowsDnsServers) {
  {
    // The inner scope ends the write access before the settings are read again further down.
    auto live = app->settings.write();
    live->dns.autoSwitch = false;
    live->dns.direct = "9.9.9.9";
    live->killSwitch = true;
  }
  boost::asio::thread_pool pool{1};
  world->refresh = engine::flow_retry_refresh(
      nullptr, tests::shared_app_handle_cell(),
      engine::program_request_checks(std::make_shared<platform::SystemClock>(), pool.get_executor(),
                                     std::make_shared<state::GrammarOnlyGeodata>()));
  ConnectRequest r = request();
  r.direct_dns = *dns::parse_dns_server("77.88.8.8");
  ConnectRequest refreshed;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto refreshing = engine::prepare_retry_request(app, *env, r);
    refreshed = co_await std::move(refreshing);
  };
  run(task());
  // The expected servers are worked out from the live settings, not from the request, which was
  // given another direct server on purpose. Equality therefore shows that the request's own value
  // was replaced.
  const auto expected = engine::effective_dns_servers(state::settings_snapshot(*app));
  EXPECT_EQ(refreshed.direct_dns, expected.direct);
  EXPECT_EQ(refreshed.remote_dns, expected.remote);
  EXPECT_TRUE(refreshed.settings.killSwitch);
  // A location the subscription no longer lists keeps its old record.
  EXPECT_EQ(refreshed.node.name, "Loc-a");
}

// Engine exits.

class CoreExit : public ConnectRun {
 protected:
  // A running session numbered 7 in the given mode.
  std::uint64_t connected(settings::ConnectionMode mode, bool auto_ = false, std::uint32_t adapter_retries = 0) {
    // The number 7 here has to match the default in exit_of, otherwise the reports of the derived
    // tests would be taken as stale.
    steps = {running(7)};
    ConnectRequest r = request("a", {"b"});
    r.auto_ = auto_;
    r.settings.mode = mode;
    r.adapter_retries = adapter_retries;
    EXPECT_TRUE(connect(r));
    // Drops the sound of the connect, so tests see only what the exit causes.
    sounds.clear();
    return app->engine_generation.load();
  }
  engine::CoreExitReport exit_of(std::uint64_t generation, std::uint64_t seq = 7) {
    return {.kind = 1, .seq = seq, .label = "xray", .generation = generation};
  }
};

// A report counts only when both numbers fit: engine 6 and the generation before are each ignored.
// The accepted one empties the slot and raises the generation by one, which makes the same report
// stale when it arrives a second time.
TEST_F(CoreExit, StaleReportsChangeNothing) {
  const auto generation = connected(settings::ConnectionMode::system_proxy);
  report_exit(exit_of(generation, 6));
  report_exit(exit_of(generation - 1));
  EXPECT_TRUE(session());
  EXPECT_EQ(app->engine_generation.load(), generation);

  report_exit(exit_of(generation));
  EXPECT_FALSE(session());
  const auto after = app->engine_generation.load();
  EXPECT_EQ(after, generation + 1);
  report_exit(exit_of(generation));
  EXPECT_EQ(app->engine_generation.load(), after);
}

TEST_F(CoreExit, AnEngineRefusedTheAdapterIsRetriedOnTheSameLocation) {
  const auto generation = connected(settings::ConnectionMode::tun);
  clock->advance_ms(40'000);
  state::append_log_line(*app->runtime, "sing-box", "FATAL start tun interface timeout");
  // Started without waiting for its end, since the handler sleeps before it looks at the log.
  // Advancing 200 ms gets it past that pause, and the loop then runs until it is done.
  auto done = start(engine::handle_adapter_refused(app, env, exit_of(generation)));
  advance(200ms);
  spin_until([&] { return *done; });
  EXPECT_TRUE(logged("Windows отказала в адаптере VPN — повтор через 5 с (1/2)"));
  EXPECT_EQ(status().status, connection_status::ConnectionState::connecting);
  EXPECT_TRUE(status().recovering);
  advance(5s);
  spin_until([&] { return starts.size() == 2; });
  // The refusal is counted in the request, from 0 to 1, which is the 1/2 in the log line. The
  // location stays the same, as the adapter and not the server was at fault.
  EXPECT_EQ(starts[1].request.adapter_retries, 1u);
  EXPECT_EQ(starts[1].request.node.id, "a");
  EXPECT_TRUE(starts[1].request.recovering);
}

TEST_F(CoreExit, TheThirdRefusalEndsInTunRefused) {
  app->settings.write()->notifications.dropped = true;
  // Begins with both retries already used, so this refusal is the third and has none left.
  const auto generation = connected(settings::ConnectionMode::tun, false, 2);
  clock->advance_ms(40'000);
  state::append_log_line(*app->runtime, "sing-box", "start tun interface timeout");
  auto done = start(engine::handle_adapter_refused(app, env, exit_of(generation)));
  advance(200ms);
  spin_until([&] { return *done; });
  const auto s = status();
  EXPECT_EQ(s.status, connection_status::ConnectionState::error);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, command_error::Code::tun_refused);
  // The message is the label of the report, a newline, and the engine line that gave the reason.
  EXPECT_EQ(s.error->message, "xray\nstart tun interface timeout");
  EXPECT_EQ(s.error->hint, command_error::Hint::tun_refused);
  EXPECT_EQ(sounds, std::vector<int>{1});
  EXPECT_EQ(notices, std::vector<std::string>{"Подключение оборвалось: ядро VPN остановилось."});
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

TEST_F(CoreExit, ALongLivedSessionCountsItsRefusalsAfresh) {
  const auto generation = connected(settings::ConnectionMode::tun, false, 2);
  // 300,000 ms is the 300 s after which a session counts as healthy. The two earlier refusals are
  // forgotten, so the next start carries 1 instead of ending in an error.
  clock->advance_ms(300'000);
  state::append_log_line(*app->runtime, "sing-box", "failed to setup adapter");
  auto done = start(engine::handle_adapter_refused(app, env, exit_of(generation)));
  advance(200ms);
  spin_until([&] { return *done; });
  advance(5s);
  spin_until([&] { return starts.size() == 2; });
  EXPECT_EQ(starts[1].request.adapter_retries, 1u);
}

TEST_F(CoreExit, TheServicesRefusalNeedsNoWaitAndNoLines) {
  const auto generation = connected(settings::ConnectionMode::tun);
  // The refusal is marked by generation rather than found in the log. With the mark matching the
  // report, the 200 ms pause is skipped and the 5 s retry delay is the only sleep asked for. The
  // mark is reset to 0 once used.
  app->adapter_refused_generation.store(generation);
  report_exit({.kind = 0, .seq = 0, .label = std::string(engine::kServiceTunnelLabel), .generation = generation});
  EXPECT_TRUE(logged("Windows отказала в адаптере VPN — повтор через 5 с (1/2)"));
  spin_until([&] { return sleeper.sleeping() > 0; });
  EXPECT_EQ(sleeper.asked(), std::vector<std::chrono::milliseconds>{5000ms});
  EXPECT_EQ(app->adapter_refused_generation.load(), 0u);
}

TEST_F(CoreExit, ASystemProxyEngineIsRestartedThenEndsByThePlan) {
  const auto generation = connected(settings::ConnectionMode::system_proxy);
  report_exit(exit_of(generation));
  EXPECT_TRUE(logged("xray остановился — перезапускаю подключение к Loc-a"));
  EXPECT_EQ(events_named("toast-vars"), std::vector<std::string>{R"(["switch.restart",{"from":"Loc-a"}])"});
  spin_until([&] { return sleeper.sleeping() > 0; });
  EXPECT_EQ(sleeper.asked(), std::vector<std::chrono::milliseconds>{2000ms});
  // Queued before the clock moves, because the retry takes its step as soon as the 2 s are over.
  // With the queue empty the session would have no engine number 8 for the next report to match.
  steps = {running(8)};
  advance(2s);
  spin_until([&] { return status().status == connection_status::ConnectionState::connected; });
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[1].request.restarted);

  // A manual request has no second chance.
  report_exit(exit_of(app->engine_generation.load(), 8));
  const auto s = status();
  EXPECT_EQ(s.status, connection_status::ConnectionState::error);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, command_error::Code::core_exited);
  EXPECT_FALSE(s.recovering);
}

TEST_F(CoreExit, TheSecondExitOfAnAutomaticConnectionMovesOn) {
  const auto generation = connected(settings::ConnectionMode::system_proxy, true);
  report_exit(exit_of(generation));
  steps = {running(8)};
  advance(2s);
  spin_until([&] { return status().status == connection_status::ConnectionState::connected; });
  // The first exit used up the restart on "a", so this one goes to candidate "b". No step is
  // queued for that start, and the default one succeeds.
  report_exit(exit_of(app->engine_generation.load(), 8));
  EXPECT_TRUE(logged("xray остановился — автовыбор переключается на Loc-b"));
  advance(2s);
  spin_until([&] { return starts.size() == 3; });
  EXPECT_EQ(starts[2].request.node.id, "b");
}

TEST_F(CoreExit, ALocalTunFrontWithoutAPlanDropsTheTunnelPermit) {
  const auto generation = connected(settings::ConnectionMode::tun, false);
  app->kill_switch_active.store(true);
  // Forgets the call made during the connect, so that the single false checked below can come only
  // from the exit.
  kill_switch_calls.clear();
  // The restart is spent already.
  auto grab = [&]() -> boost::asio::awaitable<void> {
    auto locking = state::lock_engine(*app->runtime);
    auto guard = co_await std::move(locking);
    // Marks the restart as spent directly in the running session, under the engine lock. With a
    // manual request this leaves no plan, so the exit ends in core_exited and the tunnel permit is
    // withdrawn.
    guard->session->request.restarted = true;
  };
  run(grab());
  auto done = start(engine::handle_adapter_refused(app, env, exit_of(generation)));
  advance(200ms);
  spin_until([&] { return *done; });
  EXPECT_EQ(kill_switch_calls, std::vector<bool>{false});
  EXPECT_EQ(status().error->code, command_error::Code::core_exited);
}

// Zero stands for no usable port. A leading plus is accepted, while 65536, one above the largest
// port, an empty port, a trailing letter and a text without a colon all give 0.
TEST(ProxyAccessPort, ThePortComesFromTheProxyText) {
  EXPECT_EQ(engine::system_proxy_port("127.0.0.1:10809"), 10809);
  EXPECT_EQ(engine::system_proxy_port("127.0.0.1:+80"), 80);
  EXPECT_EQ(engine::system_proxy_port("127.0.0.1:65536"), 0);
  EXPECT_EQ(engine::system_proxy_port("127.0.0.1:"), 0);
  EXPECT_EQ(engine::system_proxy_port("127.0.0.1:8o"), 0);
  EXPECT_EQ(engine::system_proxy_port("localhost"), 0);
}

TEST_F(ConnectRun, ProxyAccessCopiesTheRunningSession) {
  auto access_now = [&] {
    std::optional<engine::ProxyAccess> out;
    auto task = [&]() -> boost::asio::awaitable<void> {
      auto reading = engine::proxy_access(*app);
      out = co_await std::move(reading);
    };
    run(task());
    return out;
  };
  // Without a session there is nothing to copy, so the result is empty rather than filled with
  // zeros.
  EXPECT_FALSE(access_now());
  ConnectRequest r = request();
  r.settings.mode = settings::ConnectionMode::tun;
  ASSERT_TRUE(connect(r));
  const auto access = access_now();
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->tun);
  EXPECT_EQ(access->socksPort, 10808);
  // In tunnel mode no system proxy was set, so its port is 0 while the SOCKS port and the login
  // are still given.
  EXPECT_EQ(access->systemProxyPort, 0);
  EXPECT_EQ(access->auth, std::make_pair(std::string("u1"), std::string("p1")));
}

}  // namespace

TEST_F(ConnectRun, ADisconnectDuringTheKillSwitchRebuildKeepsTheFailureQuiet) {
  app->kill_switch_active.store(true);
  kill_switch_answers = {std::unexpected(CommandError{command_error::Code::service_error, "busy", std::nullopt}),
                         service_client::Answer(json::Value::object())};
  steps = {failing(command_error::Code::core_failed, "boom")};
  ConnectRequest r = request();
  r.settings.mode = settings::ConnectionMode::tun;
  r.settings.killSwitch = true;
  // The rebuild without the tunnel is where a disconnect comes in: it raises the stop first.
  auto answer = world->enable_kill_switch;
  // The original function is held by copy in answer; calling through world here would call this
  // lambda again without end. The swap works after SetUp because env goes through the shared
  // world.
  world->enable_kill_switch = [this, answer](state::AppState& s, const settings::Settings& settings,
                                             const dns::DnsServer& dns, bool tunnel) {
    // The size is read before the call is recorded: it is 0 on the call ahead of the start and 1
    // on the rebuild after the failure, so the stop is raised exactly at the rebuild.
    if (kill_switch_calls.size() == 1) engine::signal_stop(*app);
    return answer(s, settings, dns, tunnel);
  };
  // The engine did fail, but the stop came before the failure was published. The run therefore
  // ends as cancelled, with the code kept only in the log line and neither an error status nor a
  // sound.
  EXPECT_TRUE(connect(r));
  EXPECT_EQ(kill_switch_calls, (std::vector<bool>{false, false}));
  EXPECT_NE(status().status, connection_status::ConnectionState::error);
  EXPECT_TRUE(logged("Подключение отменено (core_failed)"));
  EXPECT_TRUE(sounds.empty());
}
