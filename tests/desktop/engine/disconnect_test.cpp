/*
 * Exercises the end of a connection: what stopping does to the engine session, the published
 * status, the kill switch, the system proxy and the service tunnel. Each case puts the shared
 * application state into a starting position, runs engine::stop_connection or the disconnect
 * command over it, and compares status, events, log lines and service requests with what it
 * expects. Processes are replaced by stop requests that write their names down, so the order of
 * stops can be asserted. Cases that look at a stop halfway use start, advance and spin_until,
 * since run comes back only when the coroutine is done.
 */
#include "desktop/engine/disconnect.hpp"

#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "desktop/commands/connection_commands.hpp"
#include "desktop/engine/connect_flow.hpp"
#include "desktop/state/status_events.hpp"
#include "fakes/recording_engine_control.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/disconnect_env.hpp"
#include "support/poison.hpp"
#include "support/run_fakes.hpp"
#include "support/windows_drive.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using connection_status::ConnectionState;
using test_support::FakeService;

// Adds fake processes and access to the engine slot to the shared environment. The stop callbacks
// write into `stopped` through a captured `this`, so a session built here must not be stopped
// after the fixture is gone.
class Disconnect : public test_support::DisconnectEnv {
 protected:
  // A session whose engine (and front, when asked) are stop requests the test watches: each
  // stop is recorded by name and, unless `hang`, ends the "watcher" at once.
  std::shared_ptr<engine::EngineSession> session_with_processes(bool front, bool hang = false) {
    auto session = std::make_shared<engine::EngineSession>();
    // Only the processes are filled in. A test that needs more, such as service_tunnel or
    // marker_path, sets it on the returned session before calling install.
    session->core = process("engine", hang);
    if (front) session->tun_front = process("front", hang);
    return session;
  }

  engine::CoreProcess process(std::string name, bool hang) {
    engine::CoreProcess p;
    p.stop = std::make_shared<engine::StopRequest>();
    p.exited = std::make_shared<runtime::WatchedFlag>();
    // The callback holds its own pointer to the exit flag instead of referring to `p`, a local
    // that is returned by value and would dangle once this method ends.
    p.stop->on_fire([this, name, exited = p.exited, hang] {
      stopped.push_back(name);
      // With `hang` the flag stays false after the stop was asked for, so whoever waits for the
      // exit can get on only by its own time limit.
      if (!hang) exited->set(true);
    });
    return p;
  }

  // Puts the session into the slot under the engine lock, the one stop_connection has to take too.
  // The coroutine lambda captures nothing and gets its data as parameters, because parameters are
  // kept in the coroutine's frame while captures would live in the temporary lambda.
  void install(std::shared_ptr<engine::EngineSession> session) {
    run([](std::shared_ptr<state::AppState> app, std::shared_ptr<engine::EngineSession> s) -> asio::awaitable<void> {
      auto locking = state::lock_engine(*app->runtime);
      auto guard = co_await std::move(locking);
      guard->session = std::move(s);
    }(app, std::move(session)));
  }

  // Looks at the slot under the engine lock, so it must not be called while the test itself holds
  // the guard. The answer comes out through a reference to a local, which works because run
  // finishes the coroutine before returning.
  bool slot_empty() {
    bool empty = false;
    run([](std::shared_ptr<state::AppState> app, bool& out) -> asio::awaitable<void> {
      auto locking = state::lock_engine(*app->runtime);
      auto guard = co_await std::move(locking);
      out = guard->session == nullptr;
    }(app, empty));
    return empty;
  }

  // The command reaches the state through the program's engine control, as connect does.
  state::Context context() const {
    state::Context ctx;
    ctx.state = app;
    ctx.handles = &lib::app_handle();
    // The getter owns a copy of the state pointer, so here the control finds the state each time
    // it asks. A getter that has nothing to give yet is the subject of the last test.
    ctx.engine = engine::engine_control([state = app] { return state; }, test_support::program_flow_env());
    return ctx;
  }

  // Names in the order in which the stops fired; tests compare the whole sequence, so a stop that
  // fired twice would show as well.
  std::vector<std::string> stopped;
};

// Gives the optional fields real values, so a comparison shows both what a stop clears and what it
// keeps. After a running session ends, for example, since, delayMs and exit must be empty while
// nodeId "node-1" and attempt 2 are still there.
connection_status::ConnectionStatus connected_status() {
  connection_status::ConnectionStatus s;
  s.status = ConnectionState::connected;
  s.nodeId = "node-1";
  s.mode = settings::ConnectionMode::tun;
  s.auto_ = true;
  s.since = 1'699'999'990'000;
  s.error = command_error::error_with_message(command_error::Code::core_exited, "x");
  s.delayMs = 120;
  s.probeFailed = true;
  s.exit = connection_status::ExitAddress{.ip = "192.0.2.7", .countryCode = "NL"};
  s.via = "member-2";
  s.recovering = true;
  s.hint = command_error::Hint::timeout;
  s.stage = connection_status::ConnectStage::checking;
  s.attempt = 2;
  s.attempts = 3;
  return s;
}

// The command asks the context's engine control and touches the state no other way; without a
// control it answers an internal error, as connect does.
TEST_F(Disconnect, TheCommandGoesThroughTheEngineControl) {
  set_status(connected_status());
  const auto disconnect = [this](state::Context ctx) {
    // An optional, so that a command which never produced an answer compares unequal to any
    // expected one instead of passing as a default value.
    std::optional<invoke::Answer> answer;
    run([](state::Context c, std::optional<invoke::Answer>& out) -> asio::awaitable<void> {
      auto disconnecting = commands::disconnect(std::move(c));
      out = co_await std::move(disconnecting);
    }(std::move(ctx), answer));
    return answer;
  };

  state::Context ctx = context();
  // This control counts the call and does nothing else. An unchanged status and an unset stop
  // signal afterwards therefore prove that the command does no stopping of its own.
  const auto control = std::make_shared<fakes::RecordingEngineControl>();
  ctx.engine = control;
  EXPECT_EQ(disconnect(ctx), invoke::Answer("null"));
  EXPECT_EQ(control->stops(), 1);
  EXPECT_EQ(status(), connected_status());
  EXPECT_FALSE(app->stop_signal.get());

  ctx.engine = nullptr;
  // Failure comes back as JSON text on the unexpected side of the answer, where success above was
  // the plain text "null".
  EXPECT_EQ(disconnect(ctx), invoke::Answer(std::unexpected(R"({"code":"internal","message":"no engine control"})")));
  EXPECT_EQ(status(), connected_status());
}

// --- Nothing connected ---

TEST_F(Disconnect, IdleWithoutKillSwitchOnlyPublishesDisconnected) {
  FakeService& fake = running_service();
  connection_status::ConnectionStatus before = connected_status();
  before.status = ConnectionState::error;
  set_status(before);

  std::optional<invoke::Answer> answer;
  run([](state::Context ctx, std::optional<invoke::Answer>& out) -> asio::awaitable<void> {
    auto disconnecting = commands::disconnect(std::move(ctx));
    out = co_await std::move(disconnecting);
  }(context(), answer));

  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, invoke::Answer("null"));
  // With no session to end, only the status and the error change. The since, delayMs, exit and
  // hint of the earlier status survive, although the stop of a running session clears them.
  connection_status::ConnectionStatus expected = before;
  expected.status = ConnectionState::disconnected;
  expected.error.reset();
  EXPECT_EQ(status(), expected);
  // Exactly one event: the idle path goes straight to disconnected and does not announce
  // "disconnecting" first, as the stop of a running session does.
  EXPECT_EQ(connection_events(), std::vector<std::string>{connection_status::serialize_connection_status(expected)});
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(fake.connections(), 0u);
  // The counters go from 0 to 1 and the stop signal is raised even though nothing was running, so
  // a connect that is under way can still notice that it was cancelled.
  EXPECT_EQ(app->connect_seq.load(), 1u);
  EXPECT_EQ(app->engine_generation.load(), 1u);
  EXPECT_TRUE(app->stop_signal.get());
}

// The service exempts from the kill switch only a Windows path in its install folder.
TEST_F(Disconnect, TheLiftNamesThisProgramInWindowsForm) {
  test_support::WindowsDrive drive;
  app->machine = drive.machine();
  // drive_root() is a path of the machine running the test that plays the part of C:\. The
  // executable is handed over in that local form, and the request must carry the Windows form, as
  // the clientExe check below shows.
  const auto exe = drive.drive_root() / "Program Files" / "Q58 VPN" / "tarvel_vpn.exe";
  app->service_session->env.own_executable = exe.string();
  FakeService& fake = running_service();
  // The setting together with the two flags describes a kill switch in force before the stop. What
  // a strict setting changes is covered by the next test.
  app->settings.write()->killSwitch = true;
  app->kill_switch_active.store(true);
  app->kill_switch_wanted.store(true);
  run(engine::stop_connection(*app));
  // The fake also records other requests, such as the greeting that opens the link, so the list is
  // narrowed to kill_switch before its size is checked.
  std::vector<json::Value> lifts;
  for (const auto& r : fake.all_requests())
    if (r.value("cmd", "") == "kill_switch") lifts.push_back(r);
  ASSERT_EQ(lifts.size(), 1u);
  EXPECT_EQ(lifts[0]["enabled"], false);
  EXPECT_EQ(lifts[0]["clientExe"], R"(C:\Program Files\Q58 VPN\tarvel_vpn.exe)");
}

// Runs the idle stop over a table of settings. Strict keeps the block on with only the direct DNS
// address allowed, not strict lifts it, and with the service stopped nothing is sent and only the
// flags change.
TEST_F(Disconnect, IdleKillSwitchFollowsTheSettings) {
  struct Case {
    std::string_view name;
    bool strict;
    std::string direct;
    bool running;
    // The kill_switch request's members checked, or none when nothing may be sent.
    std::optional<json::Value> request;
    // Compared with the flag in the state and also with killSwitch in the published status, so the
    // two cannot drift apart unnoticed.
    bool active_after;
    bool wanted_after;
    bool link_lost_after;
  };
  const Case cases[] = {
      {.name = "strict kept with the direct address",
       .strict = true,
       .direct = "8.8.4.4",
       .running = true,
       .request = json::Value{{"enabled", true}, {"strict", true}, {"tunnel", false}, {"allowDns", {"8.8.4.4"}}},
       .active_after = true,
       .wanted_after = true,
       .link_lost_after = false},
      // A name cannot be allowed through the filters: the fixed address stands in.
      {.name = "strict with a direct server by name",
       .strict = true,
       .direct = "https://dns.example/dns-query",
       .running = true,
       .request = json::Value{{"enabled", true}, {"strict", true}, {"tunnel", false}, {"allowDns", {"77.88.8.8"}}},
       .active_after = true,
       .wanted_after = true,
       .link_lost_after = false},
      {.name = "not strict: lifted",
       .strict = false,
       .direct = "8.8.4.4",
       .running = true,
       .request = json::Value{{"enabled", false},
                              {"strict", false},
                              {"tunnel", false},
                              {"allowDns", json::Value::array()},
                              {"clientExe", std::string(test_support::kDisconnectExe)}},
       .active_after = false,
       .wanted_after = false,
       .link_lost_after = false},
      {.name = "service gone: only recorded",
       .strict = false,
       .direct = "8.8.4.4",
       .running = false,
       .request = std::nullopt,
       .active_after = false,
       .wanted_after = false,
       .link_lost_after = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and its own fake service, so the requests and connections
    // counted below belong to that case alone.
    test_support::TempDir root;
    FakeService fake(root.path());
    if (c.running)
      fake.register_running();
    else
      fake.register_stopped();
    app->service_session->env.manager = std::make_shared<platform::FileServiceManager>(root.path());
    app->service_session->env.socket = fake.socket();
    // Drops the link of the previous round; otherwise the stop could go on using it instead of
    // connecting to this round's fake.
    app->service_session->session.reset();
    {
      auto s = app->settings.write();
      s->killSwitch = true;
      s->strictKillSwitch = c.strict;
      s->dns.direct = c.direct;
    }
    // Every round starts from the same flags, because the one before may have left them changed:
    // the lifted case ends with both false, and the case after it needs both true.
    app->kill_switch_active.store(true);
    app->kill_switch_wanted.store(true);
    app->service_link_lost.store(false);
    tests::shared_app_handle().clear();

    run(engine::stop_connection(*app));

    std::vector<json::Value> sent;
    for (const auto& r : fake.all_requests())
      if (r.value("cmd", "") == "kill_switch") sent.push_back(r);
    // Only the members listed in the case are compared, so the strict cases say nothing about
    // clientExe. Where no request is expected, the check is the stronger one that the service was
    // not even connected to.
    if (c.request) {
      ASSERT_EQ(sent.size(), 1u);
      for (const auto& [key, value] : c.request->items()) EXPECT_EQ(sent[0][key], value) << key;
    } else {
      EXPECT_EQ(fake.connections(), 0u);
    }
    EXPECT_EQ(app->kill_switch_active.load(), c.active_after);
    EXPECT_EQ(app->kill_switch_wanted.load(), c.wanted_after);
    EXPECT_EQ(app->service_link_lost.load(), c.link_lost_after);
    EXPECT_EQ(status().killSwitch, c.active_after);
    EXPECT_EQ(status().status, ConnectionState::disconnected);
    // The state outlives the loop body, while `fake` and then `root` are destroyed at its end, so
    // the link to them is let go first.
    app->service_session->session.reset();
  }
}

// --- A running session ---

TEST_F(Disconnect, ASessionEndsWithItsEnginesAndKeepsWhatTheNextConnectReads) {
  set_status(connected_status());
  install(session_with_processes(true));

  run(engine::stop_connection(*app));

  // The front forwards into the engine, so it stops first.
  EXPECT_EQ(stopped, (std::vector<std::string>{"front", "engine"}));
  EXPECT_TRUE(slot_empty());
  // What described the ended connection must be cleared. The fields not touched here, among them
  // nodeId, mode, auto_, stage, attempt and attempts, have to come through with their old values.
  connection_status::ConnectionStatus expected = connected_status();
  expected.status = ConnectionState::disconnected;
  expected.since.reset();
  expected.error.reset();
  expected.delayMs.reset();
  expected.exit.reset();
  expected.via.reset();
  expected.hint.reset();
  expected.probeFailed = false;
  expected.recovering = false;
  EXPECT_EQ(status(), expected);
  const auto events = connection_events();
  ASSERT_EQ(events.size(), 2u);
  // Only the status is looked for in the first event, which leaves the other fields of the passing
  // state open; the final event is compared in full.
  EXPECT_NE(events[0].find(R"("status":"disconnecting")"), std::string::npos);
  EXPECT_EQ(events[1], connection_status::serialize_connection_status(expected));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"Отключено"});
}

// The fake engine records the stop but its exit flag is never set. At 4900 ms the stop must still
// be waiting, and another 100 ms bring it to the five seconds after which it goes on without the
// engine.
TEST_F(Disconnect, AnEngineWhoseWatcherHangsIsLeftAfterFiveSeconds) {
  install(session_with_processes(false, true));
  auto done = start(engine::stop_connection(*app));
  advance(4900ms);
  EXPECT_FALSE(*done);
  advance(100ms);
  // Moving the clock only makes the timer due; the rest of the stop still has to run on the loop
  // before `done` turns true.
  spin_until([&] { return *done; });
  EXPECT_EQ(stopped, std::vector<std::string>{"engine"});
  EXPECT_EQ(status().status, ConnectionState::disconnected);
}

TEST_F(Disconnect, TheSystemProxyGoesBackOnlyWhileItIsStillOurs) {
  constexpr std::string_view kOurs = "127.0.0.1:10809";
  struct Case {
    std::string_view name;
    std::optional<std::string> in_force;  // none: the proxy is off
    std::uint32_t set_fault;              // the Windows code a set answers (0: it works)
    bool restored;
    bool marker_kept;
    // The complete log of the case in order. The longer line in the middle cases says that the
    // system proxy was changed while the VPN was on and is left as it is.
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"still ours", std::string(kOurs), 0, true, false, {"Отключено"}},
      {"changed by the user",
       "192.0.2.1:3128",
       0,
       false,
       false,
       {"Системный прокси сменили, пока VPN был включён, — оставляю как есть", "Отключено"}},
      {"switched off",
       std::nullopt,
       0,
       false,
       false,
       {"Системный прокси сменили, пока VPN был включён, — оставляю как есть", "Отключено"}},
      // The saved settings stay, so the guard, the exit or the next start can try again.
      {"restore refused",
       std::string(kOurs),
       5,
       false,
       true,
       {"Не удалось снять системный прокси: InternetSetOption: Access is denied. (os error 5)", "Отключено"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is shared by all cases, so the old lines go first; c.log is compared with the
    // whole log.
    app->runtime->log_ring.lock()->clear();
    host().wininet->faults().set = 0;
    if (c.in_force) {
      proxy_on(*c.in_force);
    } else {
      const std::vector<platform::PerConnOption> direct = {{platform::kPerConnFlags, std::uint32_t{1}}};
      ASSERT_TRUE(platform::apply_wininet_proxy_options(*host().wininet, direct));
    }
    // The proxy settings from before the connection. Flags 5 is 1 + 4, in WinINet direct plus an
    // automatic configuration address, which fits the only address given here.
    const engine::ProxySnapshot previous{.flags = 5,
                                         .server = std::nullopt,
                                         .bypass = std::nullopt,
                                         .autoconfigUrl = "http://192.0.2.9/proxy.pac",
                                         .https = std::nullopt,
                                         .kind = std::nullopt};
    // Has neither engine nor front, so the log and the proxy show the effect of the restore and
    // nothing else.
    auto session = std::make_shared<engine::EngineSession>();
    session->marker_path = run_dir() / "sysproxy.owner";
    session->system_proxy = leave_marker(std::string(kOurs), previous);
    // Armed only when the proxy in force and the marker are in place, so that the error meets the
    // restore made by the stop and not this preparation.
    host().wininet->faults().set = c.set_fault;
    install(session);

    run(engine::stop_connection(*app));

    host().wininet->faults().set = 0;
    EXPECT_EQ(log_lines(), c.log);
    EXPECT_EQ(marker_exists(), c.marker_kept);
    // The marker and the RunOnce entry stay or go together. They are kept only after a refused
    // restore, when the saved settings are still needed; a proxy changed by someone else makes
    // them pointless, and both are removed.
    EXPECT_EQ(runonce_exists(), c.marker_kept);
    const auto now = engine::read_wininet_proxy(host(), platform::kPerConnFlags);
    ASSERT_TRUE(now);
    if (c.restored) {
      EXPECT_EQ(now->flags, 5u);
      EXPECT_EQ(now->autoconfigUrl, previous.autoconfigUrl);
      // The restored settings use a configuration script and no fixed server, so no proxy address
      // may be in force any more.
      EXPECT_EQ(proxy_in_force(), std::nullopt);
    } else {
      // Whatever was set must still be there: the user's own choice in two cases, and our address
      // where Windows refused the change.
      EXPECT_EQ(proxy_in_force(), c.in_force);
    }
  }
}

TEST_F(Disconnect, AServiceTunnelThatDoesNotStopIsLoggedAfterFiveSeconds) {
  FakeService& fake = running_service();
  // The service takes the stop request but never answers, so only the deadline can end the wait.
  fake.script("stop", FakeService::silence());
  auto session = session_with_processes(false);
  session->service_tunnel = true;
  app->service_tunnel_owned.store(true);
  install(session);

  auto done = start(engine::stop_connection(*app));
  // Time is moved only after both requests have arrived, so the five seconds count against the
  // answer to the stop and not against the greeting.
  spin_until([&] { return fake.all_requests().size() == 2; });  // hello, stop
  advance(5000ms);                                               // the stop's answer deadline
  spin_until([&] { return *done; });

  // Ownership is given up although the service never confirmed, and the engine is stopped all the
  // same: a silent service delays the disconnect but does not prevent it.
  EXPECT_FALSE(app->service_tunnel_owned.load());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Служба не остановила туннель: service_unavailable timeout");
  EXPECT_EQ(lines[1], "Отключено");
  EXPECT_EQ(stopped, std::vector<std::string>{"engine"});
  EXPECT_EQ(status().status, ConnectionState::disconnected);
}

TEST_F(Disconnect, ARunHoldingTheEngineLockSeesTheCancellationFirst) {
  std::optional<state::EngineLock::Guard> held;
  // The guard is moved out of the coroutine into this optional, so the lock stays taken after run
  // returns and until held.reset() below.
  run([](std::shared_ptr<state::AppState> app, std::optional<state::EngineLock::Guard>& out) -> asio::awaitable<void> {
    auto locking = state::lock_engine(*app->runtime);
    out.emplace(co_await std::move(locking));
  }(app, held));
  (*held)->session = session_with_processes(false);
  set_status(connected_status());

  auto done = start(engine::stop_connection(*app));
  // An io_context that has run out of work must be restarted before it runs handlers again. poll
  // then executes what is ready without waiting, which takes the stop as far as the engine lock.
  io.restart();
  io.poll();
  EXPECT_FALSE(*done);
  // What comes before the lock: the sequence number and the stop signal, which tell the holder to
  // give up. The generation and the status change only after the lock is obtained, as the second
  // half checks.
  EXPECT_EQ(app->connect_seq.load(), 1u);
  EXPECT_TRUE(app->stop_signal.get());
  EXPECT_EQ(app->engine_generation.load(), 0u);
  EXPECT_EQ(status().status, ConnectionState::connected);

  held.reset();
  spin_until([&] { return *done; });
  EXPECT_EQ(app->engine_generation.load(), 1u);
  EXPECT_EQ(stopped, std::vector<std::string>{"engine"});
  EXPECT_EQ(status().status, ConnectionState::disconnected);
}

TEST_F(Disconnect, APoisonedStopSignalIsLeftAlone) {
  test_support::fail_while_holding(app->stop_signal.holder());
  engine::signal_stop(*app);
  // The helper failed while holding the signal's lock, and signal_stop then leaves the value false
  // instead of writing to it. The stop that follows must still reach disconnected.
  EXPECT_FALSE(app->stop_signal.holder().lock()->value);
  run(engine::stop_connection(*app));
  EXPECT_EQ(status().status, ConnectionState::disconnected);
}

TEST_F(Disconnect, TheProgramsControlReachesTheStateOnlyOnceItExists) {
  std::shared_ptr<state::AppState> found;
  // Captures `found` by reference so that the same control sees the state once it is assigned
  // further down; a copy would stay null for good.
  const auto control = engine::engine_control([&found] { return found; }, test_support::program_flow_env());
  set_status(connected_status());
  // This lambda is itself a coroutine and uses its capture after being suspended, so it has to
  // stay a named local that outlives each run(connect()).
  const auto connect = [&control]() -> asio::awaitable<std::expected<void, command_error::CommandError>> {
    auto starting = control->start_connection(true);
    co_return co_await std::move(starting);
  };

  // Without a state these two have nobody to report to and simply do nothing, whereas starting a
  // connection answers an internal error.
  run(control->stop_connection());
  run(control->apply_strict_kill_switch());
  EXPECT_EQ(status().status, ConnectionState::connected);
  EXPECT_EQ(run(connect()),
            (std::expected<void, command_error::CommandError>(std::unexpected(
                command_error::error_from_texts(command_error::Code::internal, "no application state")))));

  found = app;
  run(control->stop_connection());
  EXPECT_EQ(status().status, ConnectionState::disconnected);
  // Connecting runs the flow over the state: an empty profile has nothing to connect to.
  EXPECT_EQ(run(connect()), (std::expected<void, command_error::CommandError>(
                                std::unexpected(command_error::error_from_texts(command_error::Code::no_nodes, "")))));
}

}  // namespace
