/*
 * Runs the connection supervisor on a scripted clock, with its probes, network race, download
 * check, exit lookup, leak check and service status replaced by closures that record calls and
 * return what the test set. SetUp wires these into an environment, supervise starts the coroutine
 * under one generation number, and pass or tick moves the clock and polls the io context. The
 * outcome is read from the status, the log, the front-end events and the recorded starts. Raising
 * the engine generation is how a disconnect or a newer connect is played, and also how leftovers
 * are ended in TearDown.
 */
#include "desktop/engine/supervisor.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/engine/engine_session.hpp"
#include "desktop/measurements/auto_select.hpp"
#include "desktop/measurements/ping_table.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/status_events.hpp"
#include "desktop/storage/cert_pins.hpp"
#include "fakes/faulty_files.hpp"
#include "support/disconnect_env.hpp"
#include "support/https_server.hpp"
#include "support/run_fakes.hpp"

namespace {

using command_error::CommandError;
using engine::DownloadVerdict;
using engine_types::ConnectRequest;
using net::ProbeOutcome;
using namespace std::chrono_literals;

// The value matters less than its relation to app->engine_generation: while both are equal the
// supervisor is current, and tests raise the stored one to make it outdated.
constexpr std::uint64_t kGeneration = 7;

Node location(std::string id, std::string protocol = "vless") {
  return test_support::test_location(std::move(id), std::move(protocol));
}

// A failed probe carries no delay worth reading; ok(42) is a success that took 42 ms.
constexpr ProbeOutcome kFail{false, 0};
constexpr ProbeOutcome ok(std::uint32_t ms) { return {true, ms}; }

// The supervisor's checks as the test scripts them.
struct ScriptedChecks final : engine::SupervisorChecks {
  // Calling an empty std::function throws, so each of these has to be set before the supervisor
  // reaches it; SetUp sets all six. A test that replaces one does so before supervise, since a
  // coroutine lambda must not be destroyed while an awaitable made from it is still running.
  std::function<boost::asio::awaitable<ProbeOutcome>(net::ProbeRequest)> probe_with;
  std::function<boost::asio::awaitable<bool>(ConnectRequest)> race_with;
  std::function<boost::asio::awaitable<DownloadVerdict>(std::optional<net::LocalProxy>, std::chrono::milliseconds)>
      download_with;
  std::function<boost::asio::awaitable<std::optional<connection_status::ExitAddress>>(std::optional<net::LocalProxy>)>
      exit_with;
  std::function<void(std::shared_ptr<state::AppState>, std::uint64_t)> leak_with;
  std::function<boost::asio::awaitable<service_client::Answer>(state::AppState&)> status_with;

  // Not a coroutine itself: it hands on the awaitable the script returns, as the other overrides
  // with a result do, so the script runs when the supervisor awaits it.
  boost::asio::awaitable<ProbeOutcome> probe(net::ProbeRequest request) override {
    return probe_with(std::move(request));
  }
  boost::asio::awaitable<bool> outside_network(ConnectRequest request) override {
    return race_with(std::move(request));
  }
  boost::asio::awaitable<DownloadVerdict> probe_download(std::optional<net::LocalProxy> proxy,
                                                         std::chrono::milliseconds timeout) override {
    return download_with(std::move(proxy), timeout);
  }
  boost::asio::awaitable<std::optional<connection_status::ExitAddress>> lookup_exit_ip(
      std::optional<net::LocalProxy> proxy) override {
    return exit_with(std::move(proxy));
  }
  void check_leak(std::shared_ptr<state::AppState> state, std::uint64_t generation) override {
    leak_with(std::move(state), generation);
  }
  boost::asio::awaitable<service_client::Answer> service_status(state::AppState& state) override {
    return status_with(state);
  }
};

class Supervision : public test_support::DisconnectEnv {
 protected:
  // The base comes first, because the lines after it already use its app, clock and sleeper.
  void SetUp() override {
    DisconnectEnv::SetUp();
    app->settings.write()->mode = settings::ConnectionMode::system_proxy;
    app->engine_generation.store(kGeneration);
    auto run = std::make_shared<test_support::ScriptedRun>();
    run->pause_with = sleeper.sleep();
    // A reconnect gets as far as this call, leaves its request in starts and fails, so no engine
    // runs. A test can then read from starts[0] which location was chosen and with which
    // candidates. Later entries are not checked, as the failure may lead to further attempts.
    run->start_core = [this](
                          std::shared_ptr<state::AppState>, ConnectRequest r,
                          std::uint64_t) -> boost::asio::awaitable<std::expected<engine::StartedCore, CommandError>> {
      starts.push_back(std::move(r));
      co_return std::unexpected(CommandError{command_error::Code::internal, "stop here", std::nullopt});
    };
    run->sounds_to = [this](state::AppState&, int kind) { sounds.push_back(kind); };
    run->notices_to = [this](std::string text) { notices.push_back(std::move(text)); };
    env.run = test_support::run_env_of(run);
    // No pins unless a test places some: the recheck finds nothing to capture.
    env.store = &pin_store;
    env.capture = [](std::vector<certpin::PinTarget>,
                     dns::DnsServer) -> boost::asio::awaitable<std::vector<engine::CapturedCertificate>> {
      co_return std::vector<engine::CapturedCertificate>{};
    };
    // The fixture and the environment share this object. The environment is copied when a
    // supervisor starts, but the copy points to the same checks, so scripts and counters stay
    // connected while it runs.
    checks = std::make_shared<ScriptedChecks>();
    env.checks = checks;
    // Queued outcomes are used up first, then probe_default answers for as long as the test likes.
    // The time noted with each call lets a test measure the gap between probes.
    checks->probe_with = [this](net::ProbeRequest request) -> boost::asio::awaitable<ProbeOutcome> {
      probe_urls.push_back(request.url);
      probe_times.push_back(clock->monotonic_ms());
      ProbeOutcome outcome = probes.empty() ? probe_default : probes.front();
      if (!probes.empty()) probes.pop_front();
      co_return outcome;
    };
    // The answer says whether the network works outside the tunnel. It decides between waiting on
    // the same location and switching or restarting, and the counter shows whether the question
    // was asked at all.
    checks->race_with = [this](ConnectRequest) -> boost::asio::awaitable<bool> {
      ++races;
      co_return network;
    };
    checks->download_with = [this](std::optional<net::LocalProxy>,
                                   std::chrono::milliseconds) -> boost::asio::awaitable<DownloadVerdict> {
      ++downloads;
      // Copied before the pop, which would destroy the front element. An empty queue means that
      // downloads work.
      DownloadVerdict verdict = verdicts.empty() ? DownloadVerdict::ok : verdicts.front();
      if (!verdicts.empty()) verdicts.pop_front();
      co_return verdict;
    };
    checks->exit_with =
        [](std::optional<net::LocalProxy>) -> boost::asio::awaitable<std::optional<connection_status::ExitAddress>> {
      co_return connection_status::ExitAddress{"203.0.113.5", "NL"};
    };
    // Notes the generation and does nothing else, so a test can see both whether the check was
    // started and for which connection.
    checks->leak_with = [this](std::shared_ptr<state::AppState>, std::uint64_t generation) {
      leak_checks.push_back(generation);
    };
    checks->status_with = [this](state::AppState&) -> boost::asio::awaitable<service_client::Answer> {
      ++status_calls;
      co_return service_answer;
    };
    // The status as it stands between a finished connect and its first check. A supervisor that
    // gets through the check clears the stage; one that finds itself replaced must leave it at
    // checking.
    state::update_status(
        *app,
        [](connection_status::ConnectionStatus& s) {
          s.status = connection_status::ConnectionState::connected;
          s.stage = connection_status::ConnectStage::checking;
        },
        lib::app_handle());
  }

  // Coroutines still asleep hold pointers into this fixture and must end before its members go.
  // The new generation makes them outdated, and the jump of an hour in one step wakes them to
  // notice it. The engine slot is cleared last, when they have had their turn.
  void TearDown() override {
    app->engine_generation.store(kGeneration + 100);
    sleeper.advance(
        1h,
        [&] {
          // An io_context that ran out of work stays stopped, and poll would return at once
          // without the restart.
          io.restart();
          io.poll();
        },
        1h);
    clear_engine_slot();
  }

  // The session of this generation in the engine slot, started now.
  void put_session(const ConnectRequest& r, bool service_tunnel = false) {
    // The lambda refers to locals of put_session, so run has to finish the coroutine before this
    // method returns.
    auto put = [&]() -> boost::asio::awaitable<void> {
      auto session = std::make_shared<engine::EngineSession>(engine::new_engine_session(app, r, {}));
      // Without the matching number the session would belong to another connection than the
      // supervised one.
      session->generation = kGeneration;
      session->service_tunnel = service_tunnel;
      session->started_monotonic_ms = clock->monotonic_ms();
      auto locking = state::lock_engine(*app->runtime);
      auto guard = co_await std::move(locking);
      guard->session = session;
    };
    run(put());
  }

  // The returned flag turns true when the supervisor has ended. The environment is copied at this
  // point, so env.store and env.capture have to be set before the call; a later change reaches
  // just supervisors started after it.
  std::shared_ptr<bool> supervise(ConnectRequest r) {
    engine_types::LocalPorts ports;
    ports.socks = 10808;
    return start(engine::supervise_connection(app, std::make_shared<engine::SupervisorEnv>(env),
                                              {.request = std::move(r), .endpoint = ports, .generation = kGeneration}));
  }

  // Moves the clock one second at a time, running what woke.
  void pass(std::chrono::seconds by) { advance(by, 1s); }
  // The same without first waiting for a sleeper: for when everything may have ended.
  void tick(std::chrono::seconds by) {
    // Steps of one second let each sleeper wake at its own time. One big jump would wake them all
    // late and spoil the times that probes record.
    sleeper.advance(
        by,
        [&] {
          io.restart();
          io.poll();
        },
        1s);
  }

  // Compares whole lines; logged_prefix is for lines whose tail varies.
  std::size_t count_lines(std::string_view text) const {
    const auto lines = log_lines();
    return static_cast<std::size_t>(std::ranges::count(lines, std::string(text)));
  }
  bool logged(std::string_view text) const { return count_lines(text) > 0; }
  bool logged_prefix(std::string_view prefix) const {
    return std::ranges::any_of(log_lines(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  static std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : tests::shared_app_handle().events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<ScriptedChecks> checks;
  fakes::FaultyFiles pin_files;
  // The sealer's path uses the base's directory, which exists before any member here is built.
  platform::UserSealer pin_sealer{dir.path() / "pin-sealer", 1000};
  std::ostringstream pin_errors;
  // Built from the three members above it, so it has to stay below them; env.store points to it
  // from SetUp on.
  storage::Store pin_store{pin_files, pin_sealer, pin_errors};
  engine::SupervisorEnv env;
  std::deque<ProbeOutcome> probes;
  ProbeOutcome probe_default = ok(40);
  std::vector<std::string> probe_urls;
  std::vector<std::int64_t> probe_times;
  bool network = true;
  int races = 0;
  std::deque<DownloadVerdict> verdicts;
  int downloads = 0;
  std::vector<std::uint64_t> leak_checks;
  // By default the service says that its tunnel runs, so the status call ends nothing.
  service_client::Answer service_answer = json::Value{{"ok", true}, {"running", true}};
  int status_calls = 0;
  std::vector<ConnectRequest> starts;
  std::vector<int> sounds;
  std::vector<std::string> notices;
};

TEST_F(Supervision, AFailedFirstProbeWhoseRepeatWorksCountsAsHealthy) {
  // The first check asks twice before it gives up. The repeat's 42 ms becomes the shown delay, and
  // the race for an outside network is not needed.
  probes = {kFail, ok(42)};
  auto r = request("a", {"b"});
  // An automatic choice that proves healthy is remembered as the last auto location, and TUN mode
  // is what brings the leak check; both are tested below.
  r.auto_ = true;
  r.settings.mode = settings::ConnectionMode::tun;
  auto done = supervise(r);
  pass(1s);
  EXPECT_FALSE(*done);
  EXPECT_EQ(probe_urls.size(), 2u);
  EXPECT_EQ(probe_urls[0], engine::kProbeUrl);
  EXPECT_EQ(races, 0);
  const auto s = status();
  EXPECT_EQ(s.delayMs, 42u);
  EXPECT_FALSE(s.probeFailed);
  EXPECT_EQ(s.stage, std::nullopt);
  EXPECT_EQ(s.hint, std::nullopt);
  EXPECT_EQ(s.exit, (connection_status::ExitAddress{"203.0.113.5", "NL"}));
  EXPECT_EQ(measurements::last_auto_location(*app), "a");
  // One entry with this generation: the check ran once and for this connection.
  EXPECT_EQ(leak_checks, std::vector<std::uint64_t>{kGeneration});
  EXPECT_TRUE(starts.empty());
}

// Every exit service failing leaves the address the status shows as it was.
TEST_F(Supervision, AFailedExitLookupKeepsTheShownAddress) {
  // Differs from the address SetUp's lookup would give, so a fall-back to that one would be
  // noticed.
  const connection_status::ExitAddress shown{"198.51.100.1", "se"};
  state::update_status(*app, [&](connection_status::ConnectionStatus& s) { s.exit = shown; }, lib::app_handle());
  int lookups = 0;
  checks->exit_with =
      [&](std::optional<net::LocalProxy>) -> boost::asio::awaitable<std::optional<connection_status::ExitAddress>> {
    ++lookups;
    co_return std::nullopt;
  };
  auto done = supervise(request());
  pass(1s);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(status().exit, shown);
}

TEST_F(Supervision, NoLeakCheckOutsideTunModeOrAfterAFailure) {
  auto done = supervise(request());
  // The probes succeed, so a leak check would have been started by now if the mode called for one.
  pass(1s);
  EXPECT_TRUE(leak_checks.empty());
}

TEST_F(Supervision, TwoFirstFailuresWithoutAnOutsideNetworkWaitOnTheSameLocation) {
  probe_default = kFail;
  // With this the race says that nothing works outside the tunnel either, so candidate b stays
  // unused although it is available.
  network = false;
  auto done = supervise(request("a", {"b"}));
  pass(1s);
  EXPECT_TRUE(logged("Loc-a не отвечает, но и сети мимо туннеля нет — жду сеть, локацию не меняю"));
  EXPECT_FALSE(*done);
  EXPECT_TRUE(starts.empty());
  // Failures already count: the next probe comes after the short period.
  pass(3s);
  // Two probes in the first check and one 3 s later. With the normal period of 15 s there would
  // still be two.
  EXPECT_EQ(probe_urls.size(), 3u);
}

TEST_F(Supervision, TwoFirstFailuresOnALiveNetworkSwitchToTheNextCandidate) {
  probe_default = kFail;
  // b is taken from the front of the list and becomes the node, so the new request is left with c.
  auto r = request("a", {"b", "c"});
  r.auto_ = true;
  r.attempt = 0;
  auto done = supervise(r);
  pass(1s);
  // The switch may need more turns of the io context than pass gave it, so the end is waited for
  // rather than assumed.
  spin_until([&] { return *done; });
  EXPECT_TRUE(logged("Loc-a не отвечает, автовыбор переключается на Loc-b"));
  EXPECT_EQ(events_named("toast-vars"),
            std::vector<std::string>{R"(["switch.fallback",{"from":"Loc-a","to":"Loc-b"}])"});
  pass(1s);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].node.id, "b");
  EXPECT_EQ(starts[0].attempt, 2u);
  ASSERT_EQ(starts[0].candidates.size(), 1u);
  EXPECT_EQ(starts[0].candidates[0].id, "c");
}

TEST_F(Supervision, AFailedFirstCheckWithoutCandidatesShowsTheFailure) {
  probe_default = kFail;
  auto done = supervise(request());
  pass(1s);
  // With no candidate to switch to, the answer of the race would change nothing, and it isn't
  // asked for.
  EXPECT_EQ(races, 0);
  const auto s = status();
  EXPECT_TRUE(s.probeFailed);
  EXPECT_EQ(s.delayMs, std::nullopt);
  EXPECT_EQ(s.stage, std::nullopt);
  EXPECT_TRUE(logged("Проверочный запрос через туннель не прошёл"));
  // The failure is also kept in the ping table under the location's id, where
  // record_location_failure counts it.
  EXPECT_EQ(measurements::lock_ping_table(*app)->failures.count("a"), 1u);
  // The supervisor goes on after showing the failure, so a later good probe can clear it.
  EXPECT_FALSE(*done);
}

TEST_F(Supervision, AnOutageNeedsThreeFailuresAndFifteenSeconds) {
  network = false;
  const auto r = request();
  put_session(r);
  auto done = supervise(r);
  pass(1s);
  // Changed after the first check has passed, so the failures that follow fall under the outage
  // rule and not under the first-check rule.
  probe_default = kFail;
  // First failure at 15 s, then every 3 s: 18, 21, 24, 27 stay under 15 s since it.
  pass(27s);
  // The good first check and five failures. The third failure came at 21 s, so the count is
  // already met; what holds the outage back is the time, 27 - 15 = 12 s.
  EXPECT_EQ(probe_urls.size(), 6u);
  EXPECT_FALSE(logged_prefix("Нет связи через туннель"));
  EXPECT_FALSE(status().probeFailed);
  // At 30 s the rule holds; the period grows back to 15 s.
  pass(3s);
  EXPECT_TRUE(logged("Нет связи через туннель уже 16 с"));
  EXPECT_EQ(count_lines("Нет связи через туннель, и сети мимо него тоже нет — жду сеть, локацию не меняю"), 1u);
  EXPECT_TRUE(status().probeFailed);
  EXPECT_EQ(sounds, std::vector<int>{1});
  // Two more periods of 15 s in the same outage: the log lines and the sound must not come again.
  pass(30s);
  EXPECT_EQ(count_lines("Нет связи через туннель уже 16 с"), 1u);
  EXPECT_EQ(count_lines("Нет связи через туннель, и сети мимо него тоже нет — жду сеть, локацию не меняю"), 1u);
  EXPECT_EQ(sounds, std::vector<int>{1});
  EXPECT_GE(races, 2);  // the race runs again each cycle while the network is away
  // A good probe ends the outage; the next one is announced again.
  probe_default = ok(30);
  pass(15s);
  EXPECT_FALSE(status().probeFailed);
  EXPECT_EQ(status().delayMs, 30u);
  probe_default = kFail;
  pass(60s);
  // 60 s hold the wait for the first failure, at most 15 s, and the 15 s the rule asks for. The
  // second entry shows that the good probe had reset the announcement.
  EXPECT_EQ(sounds, (std::vector<int>{1, 1}));
  EXPECT_FALSE(*done);
}

TEST_F(Supervision, AnOutageOnALiveNetworkRestartsAManualLocationOnce) {
  const auto r = request();
  put_session(r);
  auto done = supervise(r);
  pass(1s);
  // The network answer stays true here, so the fault is put down to the tunnel. With no candidates
  // and a manual location, the remedy is a restart of the same one.
  probe_default = kFail;
  pass(30s);
  spin_until([&] { return *done; });
  EXPECT_TRUE(logged("Нет связи через туннель 16 с — перезапускаю подключение к Loc-a"));
  EXPECT_EQ(events_named("toast-vars"), std::vector<std::string>{R"(["switch.restart",{"from":"Loc-a"}])"});
  pass(1s);
  ASSERT_FALSE(starts.empty());
  // The restart keeps the node the user chose.
  EXPECT_EQ(starts[0].node.id, "a");
}

TEST_F(Supervision, AServiceThatSaysTheTunnelStoppedEndsTheSupervisor) {
  auto r = request();
  r.settings.mode = settings::ConnectionMode::tun;
  // Marks the session as a tunnel run by the service, which makes the supervisor ask for its
  // status.
  put_session(r, true);
  auto done = supervise(r);
  pass(1s);
  // An answer without a boolean running counts as running.
  service_answer = json::Value{{"ok", true}, {"running", "no"}};
  pass(15s);
  // One call after 16 s: the first check doesn't ask, the first periodic round does.
  EXPECT_EQ(status_calls, 1);
  EXPECT_FALSE(*done);
  service_answer = json::Value{{"ok", true}, {"running", false}, {"adapterRefused", true}};
  pass(15s);
  spin_until([&] { return *done; });
  EXPECT_TRUE(logged("Служба сообщила, что туннель остановился"));
  // The first check and the round at 15 s. In the round that brings running false no probe
  // follows, so the service is asked before the probe is sent.
  EXPECT_EQ(probe_urls.size(), 2u);
  // The exit handling found the refusal marked for this generation: no wait for the engine's
  // last lines, straight to the adapter retry.
  spin_until([&] { return logged_prefix("Windows отказала в адаптере VPN"); });
  // Back at zero: the exit handling has used up the mark, and it can't be taken for a refusal of a
  // later connection.
  EXPECT_EQ(app->adapter_refused_generation.load(), 0u);
}

TEST_F(Supervision, AServiceTunnelStoppedByADisconnectIsNotReported) {
  auto r = request();
  r.settings.mode = settings::ConnectionMode::tun;
  put_session(r, true);
  // The disconnect ends the service's tunnel while the status call is on its way.
  checks->status_with = [this](state::AppState&) -> boost::asio::awaitable<service_client::Answer> {
    ++status_calls;
    // When the answer arrives, the generation it was asked for is gone. The supervisor has to
    // compare again after the await, or it would report a stop the user asked for.
    app->engine_generation.fetch_add(1);
    co_return json::Value{{"ok", true}, {"running", false}, {"adapterRefused", true}};
  };
  auto done = supervise(r);
  pass(1s);
  pass(15s);
  spin_until([&] { return *done; });
  EXPECT_EQ(status_calls, 1);
  EXPECT_FALSE(logged("Служба сообщила, что туннель остановился"));
  // The refusal in the answer must not be marked either, as it would then count against a
  // connection that comes later.
  EXPECT_EQ(app->adapter_refused_generation.load(), 0u);
}

TEST_F(Supervision, TwoStalledDownloadsOnAManualLocationAreShown) {
  const auto r = request();
  put_session(r);
  auto done = supervise(r);
  pass(1s);
  // One verdict for each check, in this order: other at 300 s, stalled at 600 s, stalled again at
  // 615 s, ok at 915 s.
  verdicts = {DownloadVerdict::other, DownloadVerdict::stalled, DownloadVerdict::stalled, DownloadVerdict::ok};
  pass(300s);
  EXPECT_EQ(downloads, 1);  // a check without a verdict changes nothing
  pass(300s);
  EXPECT_EQ(downloads, 2);
  // A single stall isn't shown yet; it just brings the next check forward.
  EXPECT_FALSE(status().probeFailed);
  pass(15s);
  // The third check came 15 s after the second instead of 300 s.
  EXPECT_EQ(downloads, 3);
  EXPECT_TRUE(
      logged("Загрузка через туннель замирает после первых килобайт: так режут трафик к этой локации. "
             "Выберите другую или «Авто»"));
  EXPECT_TRUE(status().probeFailed);
  EXPECT_EQ(status().hint, command_error::Hint::traffic_freeze);
  EXPECT_EQ(sounds, std::vector<int>{1});
  // After the stall is shown, checks are back to 300 s, and one good verdict takes away the
  // failure and its hint.
  pass(300s);
  EXPECT_EQ(downloads, 4);
  EXPECT_TRUE(logged("Загрузка через туннель снова идёт"));
  EXPECT_FALSE(status().probeFailed);
  EXPECT_EQ(status().hint, std::nullopt);
  EXPECT_FALSE(*done);
}

TEST_F(Supervision, BusyUserTrafficMakesTheDownloadCheckNeedless) {
  *app->last_traffic_sample.lock() = traffic_ring::TrafficSample{.at = 0, .up = 10'000, .down = 30'000};
  auto done = supervise(request());
  pass(1s);
  // Twice the normal interval of 300 s, so at least one check was due and left out. Traffic of the
  // user that flows is proof enough that downloads work.
  pass(600s);
  EXPECT_EQ(downloads, 0);
  *app->last_traffic_sample.lock() = traffic_ring::TrafficSample{.at = 0, .up = 100, .down = 100};
  // The check that was left out is still due, so it runs in the next round of 15 s and not another
  // 300 s later.
  pass(15s);
  EXPECT_EQ(downloads, 1);
}

TEST_F(Supervision, AWakeUpBringsTheNextProbeFiveSecondsAfterTheLast) {
  auto done = supervise(request());
  pass(1s);
  const std::int64_t first = probe_times.back();
  pass(2s);
  app->tunnel_wakeup.notify_waiters();
  pass(3s);
  // The wake-up came 2 s after a probe. It isn't answered at once but held until 5 s have passed,
  // well before the regular 15 s.
  EXPECT_EQ(probe_times.back() - first, 5000);
  EXPECT_TRUE(logged("Похоже на обрыв (нет ответа от локации) — проверяю связь сейчас"));
  // False wake-ups right after a probe: the back-off doubles, capped at 15 s.
  std::vector<std::int64_t> gaps;
  // The probes keep succeeding, so each of these wake-ups proves false and lengthens the least
  // gap: 5 s, then 10 s, then 15 s where doubling would give 20.
  for (int i = 0; i < 3; ++i) {
    const std::size_t seen = probe_times.size();
    app->tunnel_wakeup.notify_waiters();
    // One second more than the longest gap, so each round is sure to see its probe, but too short
    // for a second one to confuse the index.
    pass(16s);
    ASSERT_GT(probe_times.size(), seen);
    gaps.push_back(probe_times[seen] - probe_times[seen - 1]);
  }
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{10000, 15000, 15000}));
  // Four wake-ups, one line: a stream of false alarms doesn't fill the log.
  EXPECT_EQ(count_lines("Похоже на обрыв (нет ответа от локации) — проверяю связь сейчас"), 1u);
}

TEST_F(Supervision, ARaiseWhileNobodyWaitsIsLost) {
  app->tunnel_wakeup.notify_waiters();
  // Registered after the first raise and still not completed, so a raise isn't stored for those
  // who come later. A waiter has to listen first and then check its condition.
  auto [id, waiter] = app->tunnel_wakeup.listen();
  EXPECT_FALSE(waiter->completed());
  app->tunnel_wakeup.notify_waiters();
  EXPECT_TRUE(waiter->completed());
  // A completed waiter has left the list, so the next raise doesn't touch it.
  EXPECT_EQ(app->tunnel_wakeup.waiting(), 0u);
}

TEST_F(Supervision, ASecondFailingUdpLocationMarksTheFamily) {
  auto first = request();
  // One failure says something about this location but not yet about its family, so no notice is
  // expected.
  first.node = location("w1", "wireguard");
  engine::record_location_failure(*app, first, tests::shared_app_handle_cell());
  EXPECT_TRUE(events_named("toast-key").empty());
  auto second = request();
  second.node = location("w2", "wireguard");
  // u3 belongs to the same udp family as w2, t4 to another one, and w1 has itself failed. The call
  // sorts this list in place.
  second.candidates = {location("u3", "hysteria2"), location("t4"), location("w1", "wireguard")};
  engine::record_location_failure(*app, second, tests::shared_app_handle_cell());
  EXPECT_TRUE(
      logged("Способ «udp» не прошёл уже на двух локациях — похоже, его режет сеть. Автовыбор пробует "
             "другие способы"));
  EXPECT_EQ(events_named("toast-key"), std::vector<std::string>{R"("switch.method.udp")"});
  std::vector<std::string> order;
  for (const auto& c : second.candidates) order.push_back(c.id);
  // Healthy first, other families before the failing one's; the failed w1 cools down last.
  EXPECT_EQ(order, (std::vector<std::string>{"t4", "u3", "w1"}));
  // Once failing, a third failure says nothing more.
  auto third = request();
  third.node = location("u3", "hysteria2");
  engine::record_location_failure(*app, third, tests::shared_app_handle_cell());
  EXPECT_EQ(events_named("toast-key").size(), 1u);
}

TEST_F(Supervision, AFailureLongAfterThePreviousStartsANewSeries) {
  auto r = request();
  engine::record_location_failure(*app, r, tests::shared_app_handle_cell());
  engine::record_location_failure(*app, r, tests::shared_app_handle_cell());
  EXPECT_EQ(measurements::lock_ping_table(*app)->failures.at("a").count, 2u);
  // One millisecond past two hours. The count starts over at 1 instead of going to 3.
  clock->advance_ms(7'200'001);
  engine::record_location_failure(*app, r, tests::shared_app_handle_cell());
  EXPECT_EQ(measurements::lock_ping_table(*app)->failures.at("a").count, 1u);
}

TEST_F(Supervision, TheCertificateRecheckRenewsOrKeepsAChangedPin) {
  // Certificates only: the capture is scripted, nothing connects to the server.
  test_support::HttpsServer server(dir.path());
  const auto old_der = server.certificate_der();
  // Gives the server another certificate while it keeps its key, so the certificate hash changes
  // and the key hash stays.
  server.use_certificate(test_support::HttpsServer::Signer::self_signed, false);
  const auto same_key_der = server.certificate_der();
  const std::string old_cert = certpin::cert_sha256(old_der);
  const std::string new_cert = certpin::cert_sha256(same_key_der);
  const std::string spki = certpin::spki_sha256(same_key_der).value();

  // One way a recheck can go. In pin_after a time of 0 stands for the moment of the recheck; any
  // other value is the old time, which a pin that is kept must not lose.
  struct Case {
    std::string_view name;
    bool validated;
    std::optional<std::string> pinned_key;
    bool restarts;
    std::optional<storage::Pin> pin_after;  // none: removed
  };
  // A certificate that passes normal validation needs no pin, so the pin goes. Failing that, an
  // equal key hash is enough to renew it. With another key, or none to compare, the old pin stays
  // and the connection is not restarted.
  const Case cases[] = {
      {"validates normally", true, spki, true, std::nullopt},
      {"same key", false, spki, true, storage::Pin{new_cert, spki, 0}},
      {"new key", false, std::string(64, '0'), false, storage::Pin{old_cert, std::string(64, '0'), 1}},
      {"pin without key", false, std::nullopt, false, storage::Pin{old_cert, std::nullopt, 1}},
  };
  fakes::FaultyFiles files;
  platform::UserSealer sealer{dir.path() / "sealer", 1000};
  std::ostringstream errors;
  storage::Store store{files, sealer, errors};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node = location("p");
    node.outbound = json::Value::parse(
        R"({"settings":{"vnext":[{"address":"127.0.0.1","port":8443}]},"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"localhost"}}})");
    // Made of the outbound's serverName, address and port. Both pin tables use this key, so it has
    // to match the JSON above to be found.
    const std::string key = "localhost@127.0.0.1:8443";
    std::filesystem::create_directories(app->data_dir);
    // The file holds the full pin with key hash and time, while app->cert_pins maps the same key
    // to the certificate hash alone. The test fills both, as the recheck changes the file and the
    // reconnect needs the map.
    ASSERT_TRUE(
        storage::save_pins(store, app->data_dir / "cert-pins.json", {{key, storage::Pin{old_cert, c.pinned_key, 1}}}));
    *app->cert_pins.write() = options::PinMap{{key, old_cert}};
    env.store = &store;
    env.capture = [&](std::vector<certpin::PinTarget> targets,
                      dns::DnsServer) -> boost::asio::awaitable<std::vector<engine::CapturedCertificate>> {
      EXPECT_EQ(targets.size(), 1u);
      co_return std::vector<engine::CapturedCertificate>{{same_key_der, c.validated}};
    };
    probe_default = kFail;
    starts.clear();
    auto r = request();
    r.node = node;
    // The clock moves in whole seconds, so whatever runs after a pause inside pass(1s) sees the
    // start time plus 1000 ms.
    const std::uint64_t checked_at = state::now_ms(*clock) + 1000;
    auto done = supervise(r);
    pass(1s);
    const auto pins = storage::load_pins(store, app->data_dir);
    if (c.pin_after) {
      ASSERT_EQ(pins.count(key), 1u);
      EXPECT_EQ(pins.at(key).cert, c.pin_after->cert);
      EXPECT_EQ(pins.at(key).key, c.pin_after->key);
      EXPECT_EQ(pins.at(key).at, c.pin_after->at == 0 ? checked_at : c.pin_after->at);
    } else {
      EXPECT_EQ(pins.count(key), 0u);
    }
    EXPECT_EQ(logged("Сервер localhost переиздал сертификат тем же ключом — пин обновлён, переподключаюсь"),
              c.restarts);
    EXPECT_EQ(logged("Сертификат сервера localhost сменился вместе с ключом и не совпадает с закреплённым — "
                     "соединение не доверено. Если сервис менял сертификат, сбросьте сохранённые сертификаты "
                     "в настройках"),
              !c.restarts);
    // A renewed or removed pin hands over to a reconnect and ends this supervisor. A mistrusted
    // certificate leaves it running with the failure shown.
    EXPECT_EQ(*done, c.restarts);
    if (c.restarts) {
      // tick and not pass: the supervisor has ended, so there may be no sleeper to wait for.
      tick(1s);
      ASSERT_FALSE(starts.empty());
      EXPECT_EQ(starts[0].node.id, "p");
      // The map in memory has to follow the file, or the new connection would still start with the
      // old hash.
      EXPECT_EQ(app->cert_pins.read()->count(key), c.pin_after ? 1u : 0u);
    } else {
      EXPECT_TRUE(status().probeFailed);
    }
    // The next case starts from a clean log and a fresh generation of its own.
    app->engine_generation.store(kGeneration + 50);
    // Long enough for a supervisor on the normal period to wake, see the foreign generation and
    // end. Restoring the number earlier would let it go on into the next case.
    tick(15s);
    app->engine_generation.store(kGeneration);
    // logged searches the whole ring, so a line of this case would count for the next one.
    app->runtime->log_ring.lock()->clear();
  }
}

TEST_F(Supervision, AConnectionReplacedDuringTheCertificateRecheckIsLeftAlone) {
  fakes::FaultyFiles files;
  platform::UserSealer sealer{dir.path() / "sealer", 1000};
  std::ostringstream errors;
  storage::Store store{files, sealer, errors};
  Node node = location("p");
  node.outbound = json::Value::parse(
      R"({"settings":{"vnext":[{"address":"127.0.0.1","port":8443}]},"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"localhost"}}})");
  *app->cert_pins.write() = options::PinMap{{"localhost@127.0.0.1:8443", std::string(64, '1')}};
  env.store = &store;
  // A disconnect or another connect while the server's certificate is fetched.
  env.capture = [this](std::vector<certpin::PinTarget>,
                       dns::DnsServer) -> boost::asio::awaitable<std::vector<engine::CapturedCertificate>> {
    // Raised in the middle of the await, so the supervisor comes back to a connection that is no
    // longer its own.
    app->engine_generation.fetch_add(1);
    co_return std::vector<engine::CapturedCertificate>{};
  };
  probe_default = kFail;
  // With a candidate a failed check would switch location, without one it would show the failure.
  // Neither may happen once the connection is replaced.
  for (const bool with_candidates : {true, false}) {
    SCOPED_TRACE(with_candidates);
    // The capture of the round before has raised the number, and a supervisor started on that
    // would be outdated from the outset.
    app->engine_generation.store(kGeneration);
    auto r = request("p", with_candidates ? std::vector<std::string>{"b"} : std::vector<std::string>{});
    r.auto_ = with_candidates;
    r.node = node;
    auto done = supervise(r);
    pass(1s);
    spin_until([&] { return *done; });
    EXPECT_FALSE(logged_prefix("Loc-p не отвечает"));
    EXPECT_TRUE(events_named("toast-vars").empty());
    EXPECT_FALSE(logged("Проверочный запрос через туннель не прошёл"));
    const auto s = status();
    EXPECT_FALSE(s.probeFailed);
    // Still as SetUp left it, which the second round depends on as well.
    EXPECT_EQ(s.stage, connection_status::ConnectStage::checking);
  }
  // Gives a reconnect that was started by mistake the time to reach start_core and show up in
  // starts.
  tick(1s);
  EXPECT_TRUE(starts.empty());
}

TEST_F(Supervision, AChangedGenerationEndsTheSupervisor) {
  auto done = supervise(request());
  pass(1s);
  app->engine_generation.fetch_add(1);
  pass(15s);
  EXPECT_TRUE(*done);
  // The supervisor woke after its period, saw the new number and left without sending another
  // probe.
  EXPECT_EQ(probe_urls.size(), 1u);
}

}  // namespace
