/*
 * Checks ping rounds from the ping_all and ping_node commands down to the probes. The commands
 * reach the real engine::ping_locations through a fake CatalogueRounds, and only the measuring
 * itself is scripted, by ScriptedWorld. A round waits for the engine and measurement locks,
 * measures by direct probes or through the engine, then updates the result table and the history
 * and sends events. A full round that starts no later than the last round's stamp reuses the
 * table, so tests that want several real rounds move the manual clock between them.
 */
#include "desktop/engine/ping_round.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/json/json.hpp"
#include "desktop/engine/connect_flow.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "fakes/scripted_command_neighbours.hpp"
#include "support/command_env.hpp"
#include "support/eventually.hpp"
#include "support/real_limit.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using invoke::Answer;
using Delay = std::optional<std::uint32_t>;

TEST(PingRound, PerPingTimeOutIsClamped) {
  struct Case {
    std::uint32_t setting;
    std::chrono::milliseconds expected;
  };
  // The setting is held within 1000 to 20000 ms: 999 is raised to 1000, 60000 is cut to 20000, and
  // both limits pass unchanged.
  const Case cases[] = {{0, 1000ms}, {999, 1000ms}, {1000, 1000ms}, {5000, 5000ms}, {20000, 20000ms}, {60000, 20000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    settings::PingSettings ping;
    ping.timeoutMs = c.setting;
    EXPECT_EQ(engine::per_ping_timeout(ping), c.expected);
  }
}

TEST(PingRound, DirectKindsGoThroughTheEngineInsideATunnel) {
  using connection_status::ConnectionState;
  using settings::ConnectionMode;
  using settings::PingType;
  struct Case {
    std::string_view name;
    PingType kind;
    ConnectionState status;
    ConnectionMode mode;
    PingType expected;
  };
  // tcp and icmp turn into proxy_get only when the mode is tun and the state is connecting or
  // connected. Disconnecting already counts as outside the tunnel, and a kind that goes through
  // the proxy anyway is kept.
  const Case cases[] = {
      {"tcp while connected in tun", PingType::tcp, ConnectionState::connected, ConnectionMode::tun,
       PingType::proxy_get},
      {"icmp while connecting in tun", PingType::icmp, ConnectionState::connecting, ConnectionMode::tun,
       PingType::proxy_get},
      {"tcp while connected as system proxy", PingType::tcp, ConnectionState::connected, ConnectionMode::system_proxy,
       PingType::tcp},
      {"tcp while disconnecting from tun", PingType::tcp, ConnectionState::disconnecting, ConnectionMode::tun,
       PingType::tcp},
      {"tcp while disconnected", PingType::tcp, ConnectionState::disconnected, ConnectionMode::tun, PingType::tcp},
      {"proxy_head stays in tun", PingType::proxy_head, ConnectionState::connected, ConnectionMode::tun,
       PingType::proxy_head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection_status::ConnectionStatus status;
    status.status = c.status;
    status.mode = c.mode;
    EXPECT_EQ(engine::effective_ping_method(c.kind, status), c.expected);
  }
}

// The address is built from the id, so location("a") is found in the direct script under
// "a.example" and in the engine script under "a".
Node location(std::string id, std::string protocol = "vless") {
  Node n;
  n.id = id;
  n.name = "name-" + id;
  n.protocol = std::move(protocol);
  n.address = id + ".example";
  n.port = 443;
  return n;
}

// Direct probes answer per host ("<id>.example"); the engine per id. Both can be held by the
// test and both record what they were asked.
struct ScriptedWorld {
  // Guards the records of what was asked, since rounds run in other threads while a test reads
  // them. The scripted answers are set while no round is running.
  std::mutex mutex;
  // A host that is not in the map gives the same result as one mapped to nullopt: no answer.
  std::map<std::string, Delay> direct;  // by host
  std::map<std::string, Delay> engine;  // by id
  bool engine_fails = false;
  std::vector<net::LatencyProbe> probes;
  std::vector<std::vector<std::string>> engine_runs;
  std::vector<settings::PingSettings> engine_settings;
  // A test that takes this lock holds back every direct probe until it lets go.
  std::shared_ptr<runtime::AsyncLock> gate = std::make_shared<runtime::AsyncLock>();

  // The callbacks keep a pointer to this object, so it has to outlive each round that uses the
  // returned world.
  engine::PingWorld world() {
    engine::PingWorld w;
    w.probe = [this](net::LatencyProbe probe) -> asio::awaitable<net::LatencyResult> {
      // What the wait yields is dropped at once, so the gate only delays probes and does not make
      // them run one after another. The probe is recorded after the gate, so a held probe is not
      // counted yet.
      auto passing = gate->lock();
      (void)co_await std::move(passing);
      std::lock_guard lock(mutex);
      probes.push_back(probe);
      const auto found = direct.find(probe.host);
      co_return net::LatencyResult{probe.key, found == direct.end() ? std::nullopt : found->second};
    };
    w.engine_batch = [this](settings::PingSettings ping, dns::DnsServer) -> pinger::EngineBatchFn {
      {
        std::lock_guard lock(mutex);
        // Records the settings the round really uses. In a tunnel their kind can differ from the
        // one the user chose.
        engine_settings.push_back(ping);
      }
      return [this](std::vector<Node> slice,
                    engine::PingAccumulator& into) -> asio::awaitable<std::expected<void, measurements::ProbeFailure>> {
        std::vector<std::string> ids;
        for (const Node& n : slice) ids.push_back(n.id);
        {
          std::lock_guard lock(mutex);
          engine_runs.push_back(ids);
        }
        // A failure returns before anything is added to the accumulator, yet the run is already
        // recorded. Tests can therefore tell an engine that failed from one that was not asked.
        if (engine_fails)
          co_return std::unexpected(
              measurements::ProbeFailure{measurements::ProbeFailureKind::start_failed, "xray: not available"});
        // An id without a scripted delay is added with no value: it was measured and did not
        // answer.
        for (const auto& id : ids) into.add(id, engine.contains(id) ? engine[id] : std::nullopt);
        co_return std::expected<void, measurements::ProbeFailure>{};
      };
    };
    return w;
  }
  std::size_t probe_count() {
    std::lock_guard lock(mutex);
    return probes.size();
  }
};

class PingCommands : public ::testing::Test {
 protected:
  tests::CommandEnv env;
  ScriptedWorld scripted;
  std::shared_ptr<fakes::ScriptedRounds> rounds = std::make_shared<fakes::ScriptedRounds>();

  void SetUp() override {
    // The world is made anew for each round, but all of them share the one scripted object, so its
    // records add up until a test clears them.
    rounds->on_ping_locations = [this](std::shared_ptr<lib::AppHandle> app,
                                       std::optional<std::vector<std::string>> ids) {
      return engine::ping_locations(*env.app, std::move(app), std::move(ids), scripted.world());
    };
    (void)env.handle->manage<measurements::CatalogueRounds>(rounds);
    set_list({location("a"), location("b")});
    // By default a answers in 80 ms and b not at all, which is why most answers below read
    // {"a":80,"b":null}.
    scripted.direct = {{"a.example", 80}, {"b.example", std::nullopt}};
  }

  // Changes the locations only. Results and history of a removed location stay until a round drops
  // them.
  void set_list(std::vector<Node> nodes) { env.app->profile.write()->nodes = std::move(nodes); }
  void set_kind(settings::PingType kind) { env.app->settings.write()->ping.kind = kind; }
  void connect_in_tun() {
    auto status = env.app->runtime->connection_status.write();
    status->status = connection_status::ConnectionState::connected;
    status->mode = settings::ConnectionMode::tun;
  }
  Answer ping_all() { return env.call("ping_all", json::Value::object()); }
  Answer ping_node(std::string id) { return env.call("ping_node", {{"id", id}}); }
  // The call in a thread of its own, for calls that wait.
  std::future<Answer> later(std::function<Answer()> call) { return std::async(std::launch::async, std::move(call)); }

  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : env.handle->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> app_log() const {
    std::vector<std::string> out;
    for (const auto& e : *env.app->runtime->log_ring.lock())
      if (e.source == "app") out.push_back(e.text);
    return out;
  }
  // One millisecond is enough to place the next full round after the last stamp. The runtime holds
  // the clock as const, hence the casts.
  void advance_clock(std::int64_t ms = 1) {
    std::const_pointer_cast<platform::ManualClock>(
        std::static_pointer_cast<const platform::ManualClock>(env.app->runtime->clock))
        ->advance_ms(ms);
  }
  std::map<std::string, std::deque<Delay>> history() const { return *env.app->ping_history.read(); }
  std::map<std::string, Delay> table() const { return *env.app->ping_results.read(); }
};

TEST_F(PingCommands, AnIdOutsideTheListAnswersAtOnceWithoutTheLock) {
  env.app->ping_results.write()->insert({"a", 5u});
  auto engine = env.app->runtime->engine->try_lock_engine();  // a connect run holds it
  ASSERT_TRUE(engine.has_value());
  // The answer is the whole table rather than one entry, so an unknown id still gets a's 5. Had
  // the call waited for the lock held here, it would not return.
  EXPECT_EQ(ping_node("zz"), Answer(R"({"a":5})"));
  EXPECT_TRUE(env.handle->events().empty());
  EXPECT_EQ(scripted.probe_count(), 0u);
}

TEST_F(PingCommands, APingNodeWaitingForTheLockShowsAsPinging) {
  // Kept in an optional so that reset() can release the lock in the middle of the test.
  std::optional<state::EngineLock::Guard> engine = env.app->runtime->engine->try_lock_engine();
  ASSERT_TRUE(engine.has_value());
  auto call = later([&] { return ping_node("a"); });
  ASSERT_TRUE(test_support::eventually([&] { return !payloads("pinging").empty(); }));
  // The location is announced before the lock is obtained, so the window can show it as busy
  // during a long connect run.
  EXPECT_EQ(payloads("pinging").front(), R"(["a"])");
  EXPECT_EQ(scripted.probe_count(), 0u);  // nothing pinged while the run holds the lock
  engine.reset();
  ASSERT_EQ(call.wait_for(test_support::kRealLimit), std::future_status::ready);
  EXPECT_EQ(call.get(), Answer(R"({"a":80})"));
  EXPECT_EQ(scripted.probe_count(), 1u);
}

TEST_F(PingCommands, AFullRoundWaitsForAConnectRunAndForAVerificationRound) {
  struct Case {
    std::string_view name;
    bool engine_lock;
  };
  for (const Case c : {Case{"a connect run holds the engine lock", true},
                       Case{"a verification round holds the measurement lock", false}}) {
    SCOPED_TRACE(c.name);
    advance_clock();  // each round starts after the last one's stamp
    std::optional<state::EngineLock::Guard> engine =
        c.engine_lock ? env.app->runtime->engine->try_lock_engine() : std::nullopt;
    // An empty guard holds nothing. Assigning another empty one further down releases the lock in
    // the second row and changes nothing in the first.
    runtime::AsyncLock::Guard measurement;
    if (!c.engine_lock) measurement = env.app->measurement_lock->try_lock();
    // Probes are not cleared between rows, so the count goes from 0 to 2 and then from 2 to 4, one
    // probe for each location.
    const std::size_t before = scripted.probe_count();
    auto call = later([&] { return ping_all(); });
    EXPECT_NE(call.wait_for(50ms), std::future_status::ready);
    EXPECT_EQ(scripted.probe_count(), before);
    engine.reset();
    measurement = runtime::AsyncLock::Guard();
    ASSERT_EQ(call.wait_for(test_support::kRealLimit), std::future_status::ready);  // no deadlock
    EXPECT_EQ(call.get(), Answer(R"({"a":80,"b":null})"));
    EXPECT_EQ(scripted.probe_count(), before + 2);
  }
}

TEST_F(PingCommands, ASecondFullRoundAfterAFreshStampPingsNothing) {
  auto held = scripted.gate->try_lock();  // the first round's probes wait here
  auto first = later([&] { return ping_all(); });
  ASSERT_TRUE(test_support::eventually([&] { return !payloads("pinging").empty(); }));
  // The clock stands still in this test, so the start of this round is not later than the stamp
  // the first one leaves. Once it gets its turn it answers from the first round's table.
  auto second = later([&] { return ping_all(); });  // starts before the first ends: same clock time
  held = runtime::AsyncLock::Guard();
  ASSERT_EQ(first.wait_for(test_support::kRealLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(test_support::kRealLimit), std::future_status::ready);
  EXPECT_EQ(first.get(), Answer(R"({"a":80,"b":null})"));
  EXPECT_EQ(second.get(), Answer(R"({"a":80,"b":null})"));
  EXPECT_EQ(scripted.probe_count(), 2u);  // the first round's only
  // The second round sends no table and no history either, since it changed neither.
  EXPECT_EQ(payloads("pings").size(), 1u);
  EXPECT_EQ(payloads("ping-history").size(), 1u);
}

TEST_F(PingCommands, AFailedEngineRoundInTunKeepsThePreviousResults) {
  set_kind(settings::PingType::tcp);  // a TCP ping through the tunnel would be wrong: the engine goes instead
  connect_in_tun();
  scripted.engine_fails = true;
  // Only a has an earlier result. The answer must not gain a null for b, because a failed engine
  // run says nothing about whether b is reachable.
  env.app->ping_results.write()->insert({"a", 33u});
  (*env.app->ping_history.write())["a"] = {33u};
  EXPECT_EQ(ping_all(), Answer(R"({"a":33})"));
  EXPECT_EQ(table(), (std::map<std::string, Delay>{{"a", 33u}}));
  EXPECT_EQ(history(), (std::map<std::string, std::deque<Delay>>{{"a", {33u}}}));
  // No direct probe may stand in for the engine here, unlike in the test outside the tunnel.
  EXPECT_EQ(scripted.probe_count(), 0u);
  ASSERT_EQ(scripted.engine_settings.size(), 1u);
  EXPECT_EQ(scripted.engine_settings[0].kind, settings::PingType::proxy_get);
  EXPECT_TRUE(payloads("pings").empty());
  EXPECT_TRUE(payloads("ping-history").empty());
  // The closing empty list is sent after a failure too, otherwise the locations would go on
  // showing as being pinged.
  EXPECT_EQ(payloads("pinging"), (std::vector<std::string>{R"(["a","b"])", "[]"}));
  EXPECT_TRUE(env.app->pings_in_flight.lock()->empty());
  EXPECT_EQ(app_log(), std::vector<std::string>{"Пинг через прокси не удался (xray: not available); в TUN TCP-пинг "
                                                "неточен — оставляю прежние результаты"});
}

TEST_F(PingCommands, AFailedEngineRoundOutsideTunFallsBackToTcpForEveryLocation) {
  set_kind(settings::PingType::proxy_head);
  set_list({location("a"), location("wg", "wireguard")});
  scripted.direct = {{"a.example", 80}, {"wg.example", 40}};
  scripted.engine_fails = true;
  EXPECT_EQ(ping_all(), Answer(R"({"a":80,"wg":40})"));
  ASSERT_EQ(scripted.engine_settings.size(), 1u);
  EXPECT_EQ(scripted.engine_settings[0].kind, settings::PingType::proxy_head);
  ASSERT_EQ(scripted.probes.size(), 2u);
  // With a proxy kind the fallback is TCP for WireGuard as well. ICMP is used for it only when the
  // chosen kind was direct, as the next test shows.
  for (const auto& p : scripted.probes) EXPECT_FALSE(p.icmp) << p.host;
  EXPECT_EQ(app_log(), std::vector<std::string>{"Пинг через прокси не удался (xray: not available), использую TCP"});
}

TEST_F(PingCommands, WireGuardGoesThroughTheEngineElseByIcmp) {
  set_kind(settings::PingType::tcp);
  set_list({location("a"), location("wg", "wireguard")});
  scripted.direct = {{"a.example", 80}, {"wg.example", 60}};
  // The engine gives 25 for wg and a direct probe gives 60, so the number in the answer tells
  // which path measured it.
  scripted.engine = {{"wg", 25}};
  struct Case {
    std::string_view name;
    bool engine_fails;
    Answer expected;
    std::vector<std::pair<std::string, bool>> probes;  // host, icmp
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"the engine measures it", false, R"({"a":80,"wg":25})", {{"a.example", false}}, {}},
      {"the engine fails: an echo",
       true,
       R"({"a":80,"wg":60})",
       {{"a.example", false}, {"wg.example", true}},
       {"Пинг через ядро не удался (xray: not available), для WireGuard использую ICMP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advance_clock();
    scripted.engine_fails = c.engine_fails;
    scripted.probes.clear();
    scripted.engine_runs.clear();
    env.app->runtime->log_ring.lock()->clear();
    EXPECT_EQ(ping_all(), c.expected);
    // Only the WireGuard location goes to the engine, in both rows. The other one is probed
    // directly whether the engine works or not.
    EXPECT_EQ(scripted.engine_runs, std::vector<std::vector<std::string>>{{"wg"}});
    std::vector<std::pair<std::string, bool>> probes;
    for (const auto& p : scripted.probes) probes.emplace_back(p.host, p.icmp);
    // Probes may be recorded in any order, so they are sorted before the comparison.
    std::sort(probes.begin(), probes.end());
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(app_log(), c.log);
  }
}

TEST_F(PingCommands, AFullRoundReplacesTheTableAndAPingNodeOnlyItsEntry) {
  EXPECT_EQ(ping_all(), Answer(R"({"a":80,"b":null})"));
  // b leaves the list; c joins.
  set_list({location("a"), location("c")});
  scripted.direct = {{"a.example", 90}, {"c.example", 7}};
  advance_clock();
  // A single ping merges its entry into the table. b is no longer in the list but keeps its null,
  // and a keeps 80 although the script now says 90.
  EXPECT_EQ(ping_node("c"), Answer(R"({"a":80,"b":null,"c":7})"));
  EXPECT_EQ(history(), (std::map<std::string, std::deque<Delay>>{{"a", {80u}}, {"b", {std::nullopt}}, {"c", {7u}}}));
  advance_clock();
  // The full round builds the table from the current list, so b disappears here, from the history
  // too. For a the history grows from 80 to 80, 90, and c gets a second 7.
  EXPECT_EQ(ping_all(), Answer(R"({"a":90,"c":7})"));
  EXPECT_EQ(history(), (std::map<std::string, std::deque<Delay>>{{"a", {80u, 90u}}, {"c", {7u, 7u}}}));
}

TEST_F(PingCommands, AFullHistoryDropsItsOldest) {
  std::deque<Delay> full;
  // The history starts with 1 to 20. Adding 80 pushes out the 1, which leaves 2 to 20 and then 80,
  // again twenty entries.
  for (std::uint32_t i = 1; i <= 20; ++i) full.push_back(i);
  (*env.app->ping_history.write())["a"] = full;
  EXPECT_EQ(ping_node("a"), Answer(R"({"a":80})"));
  const auto ring = history().at("a");
  ASSERT_EQ(ring.size(), 20u);
  EXPECT_EQ(ring.front(), Delay(2u));
  EXPECT_EQ(ring.back(), Delay(80u));
}

TEST_F(PingCommands, EventsOfARound) {
  struct Case {
    std::string_view name;
    // Single results are sent only while the window is visible. The table and the history are sent
    // in either case.
    bool visible;
    bool other_call_pings_a;
    std::vector<std::string> results;  // "ping-result" payloads, in any order
  };
  const Case cases[] = {
      {"window hidden: no results one by one", false, false, {}},
      {"window visible", true, false, {R"(["a",80,false])", R"(["b",null,false])"}},
      {"another call still pings a", true, true, {R"(["a",80,true])", R"(["b",null,false])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advance_clock();
    env.handle->clear();
    env.app->ping_history.write()->clear();
    env.app->runtime->window_visible = c.visible;
    // Stands for one ping of a by another call. The round may take back only its own share, so a
    // stays in the last "pinging" list and its result carries true, meaning it is still being
    // pinged.
    if (c.other_call_pings_a) (*env.app->pings_in_flight.lock())["a"] = 1;
    const int rebuilds = env.handle->tray_rebuilds();
    EXPECT_EQ(ping_all(), Answer(R"({"a":80,"b":null})"));
    auto results = payloads("ping-result");
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(payloads("pings"), std::vector<std::string>{R"({"a":80,"b":null})"});
    EXPECT_EQ(payloads("ping-history"), std::vector<std::string>{R"({"a":[80],"b":[null]})"});
    const auto pinging = payloads("pinging");
    ASSERT_EQ(pinging.size(), 2u);
    EXPECT_EQ(pinging.back(), c.other_call_pings_a ? R"(["a"])" : "[]");
    // "pinging", then the history, the table and the final "pinging".
    std::vector<std::string> order;
    // Single results are left out of the order because their number depends on the window being
    // visible.
    for (const auto& e : env.handle->events())
      if (e.name != "ping-result") order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"pinging", "ping-history", "pings", "pinging"}));
    // The tray rebuild is queued for the main thread, so it is counted only after that queue has
    // run. A whole round causes exactly one.
    env.handle->run_main_thread();
    EXPECT_EQ(env.handle->tray_rebuilds(), rebuilds + 1);
    env.app->pings_in_flight.lock()->clear();
  }
}

TEST_F(PingCommands, TheProgramsAutomaticChoiceRunsOneRoundOverStalePings) {
  // The factory hands the scripted world to the choice, so a round it starts uses the same probes
  // as the commands.
  const auto choice =
      engine::program_location_choice(env.handles, std::nullopt, [this](state::AppState&) { return scripted.world(); });
  struct Case {
    std::string_view name;
    std::int64_t age_ms;  // of the last full round's stamp
    std::size_t probes;
    std::size_t rounds;  // "pings" events
  };
  // Five minutes are 300'000 ms, so the rows lie one second on either side: 301'000 is stale and
  // probes both locations, 299'000 is fresh and probes none.
  const Case cases[] = {
      {"pings older than five minutes: one round", 301'000, 2, 1},
      {"fresh pings: the table as it is", 299'000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.handle->clear();
    scripted.probes.clear();
    env.app->ping_results.write()->clear();
    *env.app->ping_results.write() = {{"a", 30u}, {"b", 20u}};
    // The stamp takes both the monotonic and the wall time from the manual clock before it moves,
    // so the advance that follows makes the pings exactly age_ms old.
    const auto& clock = *env.app->runtime->clock;
    *env.app->last_ping.lock() = state::PingStamp{clock.monotonic_ms(), state::now_ms(clock)};
    advance_clock(c.age_ms);
    test_support::run_task([&]() -> runtime::Task<void> { (void)co_await choice->choose(env.app); }());
    EXPECT_EQ(scripted.probe_count(), c.probes);
    EXPECT_EQ(payloads("pings").size(), c.rounds);
    // After a round the table holds the scripted delays. Without one, the seeded 30 and 20 must
    // still be there.
    EXPECT_EQ(table(), c.rounds ? (std::map<std::string, Delay>{{"a", 80u}, {"b", std::nullopt}})
                                : (std::map<std::string, Delay>{{"a", 30u}, {"b", 20u}}));
  }
}

}  // namespace
