#include "desktop/engine/tunnel_watchdog.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "desktop/engine/engine_session.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/log_sink.hpp"
#include "support/disconnect_env.hpp"
#include "support/keepalive_server.hpp"
#include "support/run_fakes.hpp"
#include "support/socks5_server.hpp"

namespace {

using engine_types::ConnectRequest;
using namespace std::chrono_literals;

constexpr std::string_view kResumeLine = "Компьютер вышел из сна — проверяю туннель";
constexpr std::string_view kChangeLine = "Сеть изменилась — проверяю туннель";
constexpr std::string_view kWorksLine = "Туннель работает";
constexpr std::string_view kNoNetworkLine = "Сети мимо туннеля нет — переподключусь, когда она появится";
constexpr std::string_view kReconnectLine = "Туннель не отвечает после смены сети — переподключаюсь";

struct Reconnect {
  ConnectRequest request;
  std::uint64_t generation = 0;
};

// The watchdog's world as the test scripts it; without a scripted probe, the program's own.
struct ScriptedWatchdog final : engine::WatchdogChecks {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep_with;
  std::function<boost::asio::awaitable<bool>(net::LocalProxy, std::string)> probe_with;
  std::function<boost::asio::awaitable<bool>(ConnectRequest)> race_with;
  std::function<void(ConnectRequest, std::uint64_t)> reconnect_with;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<engine::WatchdogChecks> program = engine::program_watchdog_checks(
      test_support::run_env_of(std::make_shared<test_support::ScriptedRun>()), boost::asio::system_executor(),
      std::make_shared<net::ClockOffsets>(std::make_shared<platform::SystemClock>()), pool.get_executor());

  boost::asio::awaitable<void> sleep(const state::AppState&, std::chrono::milliseconds delay) override {
    return sleep_with(delay);
  }
  boost::asio::awaitable<bool> probe(net::LocalProxy proxy, std::string url) override {
    auto probing =
        probe_with ? probe_with(std::move(proxy), std::move(url)) : program->probe(std::move(proxy), std::move(url));
    co_return co_await std::move(probing);
  }
  boost::asio::awaitable<bool> outside_network(ConnectRequest request) override {
    return race_with(std::move(request));
  }
  void reconnect(std::shared_ptr<state::AppState>, ConnectRequest request, std::uint64_t generation) override {
    reconnect_with(std::move(request), generation);
  }
};

class TunnelWatchdog : public test_support::DisconnectEnv {
 protected:
  void SetUp() override {
    DisconnectEnv::SetUp();
    auto [s, r] = sysevents::make_channel();
    sender = std::move(s);
    receiver.emplace(std::move(r));
    checks = std::make_shared<ScriptedWatchdog>();
    env.checks = checks;
    checks->sleep_with = sleeper.sleep();
    env.probe_url = "http://127.0.0.1:9/generate_204";
    checks->probe_with = [this](net::LocalProxy proxy, std::string url) -> boost::asio::awaitable<bool> {
      probes.push_back(clock->monotonic_ms() - events_at);
      proxies.push_back(proxy);
      urls.push_back(url);
      bool ok = false;
      if (!answers.empty()) {
        ok = answers.front();
        answers.pop_front();
      }
      co_return ok;
    };
    checks->race_with = [this](ConnectRequest request) -> boost::asio::awaitable<bool> {
      raced.push_back(request.node.id);
      co_return outside;
    };
    checks->reconnect_with = [this](ConnectRequest request, std::uint64_t generation) {
      reconnects.push_back({std::move(request), generation});
    };
  }

  // The session holds the state: let it go, or both outlive the test.
  void TearDown() override {
    if (auto guard = app->runtime->engine->try_lock_engine()) (*guard)->session.reset();
    DisconnectEnv::TearDown();
  }

  // A running session of location "n1", `lived` old, in generation 7.
  void connect(std::chrono::milliseconds lived) {
    ConnectRequest request;
    request.node.id = "n1";
    request.node.name = "Loc-n1";
    request.attempt = 3;
    engine_types::LocalPorts ports;
    ports.inbound_auth = options::LocalAuth{"u1", "p1"};
    ports.socks = 10808;
    auto session = std::make_shared<engine::EngineSession>(engine::new_engine_session(app, request, ports));
    session->generation = 7;
    session->started_monotonic_ms = clock->monotonic_ms() - lived.count();
    app->engine_generation = 7;
    auto guard = app->runtime->engine->try_lock_engine();
    ASSERT_TRUE(guard);
    (*guard)->session = std::move(session);
  }

  std::shared_ptr<bool> start_watchdog() {
    auto done = start(engine::recheck_tunnel(app, std::move(*receiver), env));
    receiver.reset();
    return done;
  }

  // Posts the events at the current time, from which probe times are counted.
  void post(std::initializer_list<std::uint8_t> bytes) {
    events_at = clock->monotonic_ms();
    for (auto b : bytes) sender->send(b);
  }

  // Lets the task take the burst, then runs the clock on in 100 ms steps.
  void run_for(std::chrono::milliseconds by) { advance(by, 100ms); }

  std::vector<std::string> watchdog_lines() const {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock())
      if (e.source == "app") out.push_back(e.text);
    return out;
  }

  std::optional<sysevents::Sender> sender;
  std::optional<sysevents::Receiver> receiver;
  std::shared_ptr<ScriptedWatchdog> checks;
  engine::WatchdogEnv env;
  std::int64_t events_at = 0;
  std::vector<std::int64_t> probes;  // ms after the events
  std::vector<net::LocalProxy> proxies;
  std::vector<std::string> urls;
  std::deque<bool> answers;  // none left: the probe fails
  bool outside = false;
  std::vector<std::string> raced;
  std::vector<Reconnect> reconnects;
};

TEST_F(TunnelWatchdog, ResumeInABurstMakesOneResumeCheck) {
  connect(1h);
  auto done = start_watchdog();
  post({sysevents::kNetworkChange});
  spin_until([&] { return sleeper.sleeping() > 0; });
  clock->advance_ms(1000);
  sender->send(sysevents::kResume);
  sender->send(sysevents::kNetworkChange);
  sender->send(sysevents::kNetworkChange);
  run_for(30s);

  EXPECT_EQ(probes, (std::vector<std::int64_t>{3000 + 2000, 3000 + 2000 + 4000, 3000 + 2000 + 4000 + 8000}));
  EXPECT_EQ(watchdog_lines(), (std::vector<std::string>{std::string(kResumeLine), std::string(kNoNetworkLine)}));
  EXPECT_EQ(raced, std::vector<std::string>{"n1"});
  EXPECT_TRUE(reconnects.empty());
  ASSERT_EQ(proxies.size(), 3u);
  EXPECT_EQ(proxies[0].socks_port, 10808);
  EXPECT_EQ(proxies[0].auth, std::make_pair(std::string("u1"), std::string("p1")));
  EXPECT_EQ(urls[0], "http://127.0.0.1:9/generate_204");

  sender.reset();
  spin_until([&] { return *done; });
}

TEST_F(TunnelWatchdog, NetworkChangeRightAfterAConnectIsIgnored) {
  struct Case {
    std::chrono::milliseconds lived;
    bool checked;
  } cases[] = {{10s, false}, {11'999ms, false}, {12s, true}, {20s, true}};
  // The age counts at the check, after the 3 s of settling: 12 s before it is 15 s there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lived.count());
    probes.clear();
    app->runtime->log_ring.lock()->clear();
    auto [s, r] = sysevents::make_channel();
    sender = std::move(s);
    receiver.emplace(std::move(r));
    connect(c.lived);
    auto done = start_watchdog();
    post({sysevents::kNetworkChange});
    run_for(10s);
    if (c.checked) {
      EXPECT_EQ(probes, (std::vector<std::int64_t>{3000, 6000}));
      EXPECT_EQ(watchdog_lines().front(), kChangeLine);
    } else {
      EXPECT_TRUE(probes.empty());
      EXPECT_TRUE(watchdog_lines().empty());
    }
    sender.reset();
    spin_until([&] { return *done; });
  }
}

TEST_F(TunnelWatchdog, NoConnectionEndsTheCheckSilently) {
  auto done = start_watchdog();
  post({sysevents::kResume});
  run_for(20s);
  EXPECT_TRUE(probes.empty());
  EXPECT_TRUE(watchdog_lines().empty());
  EXPECT_TRUE(raced.empty());
  sender.reset();
  spin_until([&] { return *done; });
}

TEST_F(TunnelWatchdog, DisconnectWhileSleepingEndsBeforeTheNextProbe) {
  connect(1h);
  auto done = start_watchdog();
  post({sysevents::kResume});
  run_for(5500ms);  // settled, the first probe at 5 s failed
  ASSERT_EQ(probes.size(), 1u);
  app->engine_generation = 8;
  run_for(20s);
  EXPECT_EQ(probes.size(), 1u);
  EXPECT_TRUE(raced.empty());
  EXPECT_EQ(watchdog_lines(), std::vector<std::string>{std::string(kResumeLine)});
  sender.reset();
  spin_until([&] { return *done; });
}

TEST_F(TunnelWatchdog, DeadTunnelOnAWorkingNetworkReconnectsTheSameLocation) {
  connect(1h);
  outside = true;
  auto done = start_watchdog();
  post({sysevents::kNetworkChange});
  run_for(10s);
  EXPECT_EQ(watchdog_lines(), (std::vector<std::string>{std::string(kChangeLine), std::string(kReconnectLine)}));
  ASSERT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(reconnects[0].generation, 7u);
  EXPECT_EQ(reconnects[0].request.node.id, "n1");
  EXPECT_EQ(reconnects[0].request.attempt, 1u);
  EXPECT_TRUE(reconnects[0].request.recovering);
  sender.reset();
  spin_until([&] { return *done; });
}

// The connection ends while the race runs (with the network found or not): the stale check ends
// without a reconnect and without a line of its own.
TEST_F(TunnelWatchdog, GenerationMovingDuringTheRaceGivesNoReconnectAndNoLine) {
  for (const bool network : {true, false}) {
    SCOPED_TRACE(network);
    app->runtime->log_ring.lock()->clear();
    auto [s, r] = sysevents::make_channel();
    sender = std::move(s);
    receiver.emplace(std::move(r));
    connect(1h);
    checks->race_with = [this, network](ConnectRequest) -> boost::asio::awaitable<bool> {
      app->engine_generation += 1;
      co_return network;
    };
    auto done = start_watchdog();
    post({sysevents::kNetworkChange});
    run_for(10s);
    EXPECT_TRUE(reconnects.empty());
    EXPECT_EQ(watchdog_lines(), std::vector<std::string>{std::string(kChangeLine)});
    sender.reset();
    spin_until([&] { return *done; });
  }
}

TEST_F(TunnelWatchdog, WorkingTunnelClearsAShownProbeFailure) {
  connect(1h);
  app->kill_switch_active = true;
  connection_status::ConnectionStatus shown;
  shown.status = connection_status::ConnectionState::connected;
  shown.probeFailed = true;
  shown.hint = command_error::Hint::traffic_freeze;
  set_status(shown);
  answers = {false, true};
  auto done = start_watchdog();
  post({sysevents::kNetworkChange});
  run_for(10s);

  EXPECT_EQ(probes, (std::vector<std::int64_t>{3000, 6000}));
  EXPECT_EQ(watchdog_lines(), (std::vector<std::string>{std::string(kChangeLine), std::string(kWorksLine)}));
  const auto now = status();
  EXPECT_FALSE(now.probeFailed);
  EXPECT_FALSE(now.hint);
  EXPECT_TRUE(now.killSwitch);
  ASSERT_EQ(connection_events().size(), 1u);
  EXPECT_EQ(connection_events()[0], connection_status::serialize_connection_status(now));
  EXPECT_TRUE(raced.empty());

  // A working tunnel with nothing to clear publishes nothing.
  post({sysevents::kNetworkChange});
  answers = {true};
  run_for(10s);
  EXPECT_EQ(connection_events().size(), 1u);
  sender.reset();
  spin_until([&] { return *done; });
}

TEST_F(TunnelWatchdog, EventsDuringACheckStartANewOne) {
  connect(1h);
  auto done = start_watchdog();
  post({sysevents::kNetworkChange});
  run_for(3500ms);  // the check sleeps before its second probe
  ASSERT_EQ(probes.size(), 1u);
  sender->send(sysevents::kResume);
  run_for(30s);
  const auto lines = watchdog_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kChangeLine)), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kResumeLine)), 1);
  EXPECT_EQ(probes.size(), 2u + 3u);
  sender.reset();
  spin_until([&] { return *done; });
}

TEST_F(TunnelWatchdog, ClosedChannelEndsTheTask) {
  auto done = start_watchdog();
  sender.reset();
  spin_until([&] { return *done; });
  EXPECT_TRUE(watchdog_lines().empty());
}

TEST_F(TunnelWatchdog, RealProbeGoesThroughTheSessionsSocksInbound) {
  test_support::KeepAliveServer server;
  test_support::Socks5Server socks{test_support::Socks5Server::Credentials{"u1", "p1"},
                                   {{"h.example:80", "127.0.0.1:" + std::to_string(server.port())}}};
  connect(1h);
  {
    auto guard = app->runtime->engine->try_lock_engine();
    ASSERT_TRUE(guard);
    (*guard)->session->ports.socks = socks.port();
  }
  checks->probe_with = nullptr;
  env.probe_url = "http://h.example/generate_204";
  auto done = start_watchdog();
  post({sysevents::kNetworkChange});
  advance(3s);
  spin_until([&] { return watchdog_lines().size() == 2; });
  EXPECT_EQ(watchdog_lines(), (std::vector<std::string>{std::string(kChangeLine), std::string(kWorksLine)}));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(socks.received().size(), 1u);
  sender.reset();
  spin_until([&] { return *done; });
}

}  // namespace
