/*
 * Runs the traffic poller against loopback HTTP endpoints while the test moves the clock by hand.
 * A test scripts the replies, starts the poller, which takes its first sample at once, and then
 * advances tick by tick, looking at the events, the tray calls, the history and the other state in
 * AppState. Ticks follow the manual clock, but the HTTP exchanges take real time, so the fixture
 * polls until the poller is asleep or done. A poller ends at the next tick after engine_generation
 * has moved away from the value it was started with, and tests that start several end each one
 * that way first.
 */
#include "desktop/measurements/traffic_poller.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/base/json/reader.hpp"
#include "desktop/model/connection_table.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/store.hpp"
#include "desktop/storage/usage_store.hpp"
#include "fakes/recording_app_handle.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "tests/fakes/net_fakes.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/manual_sleeper.hpp"
#include "tests/support/temp_dir.hpp"
#include "support/real_limit.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000'000;

// One answer of the statistics endpoint.
struct Reply {
  std::string body;
  int status = 200;
  std::chrono::milliseconds delay{0};  // real time before answering
  std::function<void()> on_request{};  // runs when the request arrives
};

// A loopback HTTP endpoint: each request takes the next reply of its script, the last repeats.
// It keeps every request's head.
class StatsEndpoint {
 public:
  StatsEndpoint() : listener_([this](int fd) { serve(fd); }) {}

  // Replaces what is left of the old script, so it can be called between two ticks. The heads
  // recorded so far stay.
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Answers requests on one connection until the peer closes it or a write fails. The head is read
  // byte by byte, so nothing after its blank line is taken from the next request. No request body
  // is read, so this suits only requests without one.
  void serve(int fd) {
    for (;;) {
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n")) {
        if (::recv(fd, &c, 1, 0) != 1) return;
        head += c;
      }
      Reply reply;
      {
        // The lock covers just the bookkeeping. The callback and the delay below run without it,
        // so a slow reply does not block script() or heads() on the test's thread.
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
        // A script of A, B answers A, B, B and so on. With no script the default reply goes out:
        // status 200 and an empty body.
        if (!replies_.empty()) {
          reply = replies_.front();
          if (replies_.size() > 1) replies_.pop_front();
        }
      }
      // Runs on the listener's thread, after the request has been taken in and before any byte of
      // the answer is sent.
      if (reply.on_request) reply.on_request();
      if (reply.delay > 0ms) std::this_thread::sleep_for(reply.delay);
      const std::string answer =
          fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", reply.status,
                      reply.body.size(), reply.body);
      if (!test_support::write_all(fd, answer.data(), answer.size())) return;
    }
  }

  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<std::string> heads_;
  test_support::LoopbackListener listener_;  // last: its threads use the members above
};

// Builds the statistics JSON with one outbound entry per counter, in the given order. The inbound
// counter of 1 is in each reply, and none of the expected totals includes it.
std::string xray_vars(std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> counters) {
  std::string out = R"({"stats":{"inbound":{"socks":{"uplink":1}},"outbound":{)";
  for (std::size_t i = 0; i < counters.size(); ++i) {
    const auto& [tag, up, down] = counters[i];
    out += fmt::format(R"({}"{}":{{"uplink":{},"downlink":{}}})", i ? "," : "", tag, up, down);
  }
  return out + "}}}";
}

// xray's reply with "proxy" and "direct" counters.
Reply vars(std::uint64_t up, std::uint64_t down, std::uint64_t direct_up = 0, std::uint64_t direct_down = 0) {
  return {xray_vars({{"proxy", up, down}, {"direct", direct_up, direct_down}})};
}
Reply failing() { return {.body = "{}", .status = 500}; }

// The coroutine is spawned on io, which is polled from settle() alone, so a test decides when the
// poller moves on. A test that needs the store or another request timeout has to set it before
// start(), which copies both into the poller's environment.
class TrafficPoller : public ::testing::Test {
 protected:
  TrafficPoller() {
    app->runtime = std::make_shared<state::RuntimeState>(clock);
    app->runtime->window_visible = true;
    app->engine_generation = 7;
    cell.set(handle);
  }
  ~TrafficPoller() override {
    // Ends a poller still running and lets it finish.
    app->engine_generation += 100;
    // Skipped when no poller was started: settle() would then find neither a sleeper nor an end
    // and would wait out its whole limit.
    if (!ended_ && started_) advance(1000ms);
    pool.join();
  }

  // The generation is read at the time of the call, so a test that raises engine_generation for a
  // new run must do so before calling this.
  measurements::TrafficPollerStart xray_start(std::vector<std::string> proxy = {"proxy"},
                                              std::vector<std::string> direct = {"direct"}) {
    return {.location = "Riga",
            .source = measurements::XrayMetrics{.port = endpoint.port(), .proxyTags = proxy, .directTags = direct},
            .tunFront = std::nullopt,
            .generation = app->engine_generation.load()};
  }

  // Spawns the poller and returns once its first sample is done, so the first scripted reply is
  // used up here and each later advance() takes the next. The previous poller must have ended,
  // because ended_ and the sleeper are shared between runs.
  void start(measurements::TrafficPollerStart s) {
    auto env = std::make_shared<measurements::TrafficPollerEnv>();
    env->blocking = pool.get_executor();
    env->sleeper = fakes::sleeper(sleeper.sleep());
    env->store = store_ ? store_.get() : nullptr;
    env->handles = &cell;
    env->tray_rates = [this](std::uint64_t up, std::uint64_t down) { tray.emplace_back(up, down); };
    env->request_timeout = request_timeout;
    ended_ = false;
    started_ = true;
    boost::asio::co_spawn(io, measurements::run_traffic_poller(app, env, std::move(s)),
                          [this](std::exception_ptr failure) {
                            ended_ = true;
                            // Thrown out of io.poll() in settle(), so an exception in the poller
                            // fails the test instead of passing for a normal end.
                            if (failure) std::rethrow_exception(failure);
                          });
    settle();
  }

  // Runs the poller until it waits for its next tick or has ended.
  void settle() {
    const auto limit = std::chrono::steady_clock::now() + test_support::kRealLimit;
    for (;;) {
      io.poll();
      // A context that has run out of work is stopped, and poll() then does nothing until
      // restart() is called.
      io.restart();
      if (ended_ || sleeper.sleeping() > 0) return;
      // The assertion leaves settle() only. The calling test carries on, so its later checks may
      // fail as well.
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the poller neither waited nor ended";
      // Gives real time to the exchange, which the manual clock does not move.
      std::this_thread::sleep_for(1ms);
    }
  }
  // Moves the clock by `by` in one step: the next tick comes that late.
  void advance(std::chrono::milliseconds by) {
    sleeper.advance(by, [this] { settle(); }, by);
  }
  bool ended() const { return ended_; }

  // Has to come before start(), which otherwise hands the poller a null store.
  void with_store() {
    app->data_dir = dir.path();
    store_ = std::make_unique<storage::Store>(files, sealer, store_errors);
  }

  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == event) out.push_back(e.payload);
    return out;
  }
  // Copies the rows while the lock is held, so a test can compare them without holding up the
  // poller.
  std::vector<traffic_ring::TrafficSample> history() {
    auto ring = app->traffic_history.lock();
    return {ring->samples().begin(), ring->samples().end()};
  }
  // Needs a sample that gave figures; before the first one there is no value to return.
  events::TrafficRate last() { return app->last_traffic.lock()->value(); }

  // The clock is declared ahead of app, sleeper and the rest because the sleeper is built from it
  // and the constructor passes it to the runtime state. In the same way dir comes before sealer.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  lib::AppHandleCell cell;
  test_support::ManualSleeper sleeper{clock};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tray;
  // The exchange's limit runs in real time: the program's 900 ms would drop samples on a busy
  // machine, so only the test of a late reply takes it.
  std::chrono::milliseconds request_timeout = test_support::kRealLimit;
  StatsEndpoint endpoint;
  test_support::TempDir dir;
  platform::PosixFileOps files;
  platform::UserSealer sealer{dir / "platform", 1000};
  std::ostringstream store_errors;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};

 private:
  // Declared after files, sealer and store_errors, from which it is built, so it is destroyed
  // before them.
  std::unique_ptr<storage::Store> store_;
  bool ended_ = false;
  bool started_ = false;
};

// Payloads are compared as text, so the order of the keys and the lack of spaces count too.
std::string traffic_json(std::uint64_t up, std::uint64_t down, std::uint64_t total_up, std::uint64_t total_down,
                         std::uint64_t direct_up, std::uint64_t direct_down) {
  return fmt::format(R"({{"up":{},"down":{},"totalUp":{},"totalDown":{},"directUp":{},"directDown":{}}})", up, down,
                     total_up, total_down, direct_up, direct_down);
}

}  // namespace

// A rate needs an earlier total to subtract, so the first reading sets the totals to 5000 and 9000
// and leaves the rates at 0. The direct counters of 10 and 20 do not enter those totals.
TEST_F(TrafficPoller, TheFirstTickGivesZerosEverywhere) {
  endpoint.script({vars(5000, 9000, 10, 20)});
  start(xray_start());
  EXPECT_EQ(payloads("traffic"), std::vector<std::string>{traffic_json(0, 0, 5000, 9000, 0, 0)});
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].at, kNow);
  EXPECT_EQ(history()[0].up + history()[0].down + history()[0].directUp + history()[0].directDown, 0u);
  EXPECT_EQ(tray, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  // xray's metrics go without a secret.
  ASSERT_EQ(endpoint.heads().size(), 1u);
  EXPECT_TRUE(endpoint.heads()[0].starts_with("GET /debug/vars HTTP/1.1\r\n"));
  EXPECT_EQ(endpoint.heads()[0].find("Authorization"), std::string::npos);
}

TEST_F(TrafficPoller, RatesOverTheTimeSinceTheLastRate) {
  struct Step {
    std::chrono::milliseconds after;
    Reply reply;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;  // after the first tick, which reads 0 up and 0 down
    std::uint64_t up;         // the last rate
  };
  // Up to 1.5 s the difference is taken as it is; beyond that it is scaled, and 1000 bytes over
  // 1501 ms give 666, rounded down. A failed or unreadable reply leaves the earlier reading as the
  // base, so the next good one spreads 1000 bytes over 2000 ms and gives 500. Going from 1000 to
  // 400 gives 0 and does not wrap around.
  const Case cases[] = {
      {"1.2 s apart: the bytes as they are", {{1200ms, vars(1000, 0)}}, 1000},
      {"1.5 s apart: still as they are", {{1500ms, vars(1000, 0)}}, 1000},
      {"1.501 s apart: per second", {{1501ms, vars(1000, 0)}}, 666},
      {"a failed tick between: per second over both", {{1000ms, failing()}, {1000ms, vars(1000, 0)}}, 500},
      {"a counter that goes down gives 0", {{1000ms, vars(1000, 0)}, {1000ms, vars(400, 0)}}, 0},
      {"an unreadable reply changes no total",
       {{1000ms, {.body = R"({"stats":{"outbound":{"proxy":{"uplink":-1}}}})"}}, {1000ms, vars(1000, 0)}},
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This reply is the base reading, taken inside start(), so each step's reply meets its own
    // advance.
    std::vector<Reply> script{vars(0, 0)};
    for (const Step& s : c.steps) script.push_back(s.reply);
    endpoint.script(script);
    app->engine_generation += 1;
    start(xray_start());
    for (const Step& s : c.steps) advance(s.after);
    EXPECT_EQ(last().up, c.up);
    // Ends this case's poller before the next case starts one on the same endpoint and sleeper.
    app->engine_generation += 1;
    advance(1000ms);
    EXPECT_TRUE(ended());
  }
}

TEST_F(TrafficPoller, TotalsSumTheProxyAndTheDirectTags) {
  // Proxy totals are 100 + 10 = 110 up and 1000 + 20 = 1020 down. The block counters are in
  // neither tag list and are left out, and listed tags without a counter add nothing.
  endpoint.script({{xray_vars(
      {{"b-1", 100, 1000}, {"b-2", 10, 20}, {"direct", 5, 50}, {"freedom-2", 1, 2}, {"block", 7777, 7777}})}});
  start(xray_start({"b-1", "b-2", "missing"}, {"direct", "freedom-2", "gone"}));
  EXPECT_EQ(last(), (events::TrafficRate{
                        .up = 0, .down = 0, .totalUp = 110, .totalDown = 1020, .directUp = 0, .directDown = 0}));
  endpoint.script({{xray_vars({{"b-1", 200, 3000}, {"b-2", 10, 20}, {"direct", 8, 60}, {"freedom-2", 1, 3}})}});
  advance(1000ms);
  // Each rate is the difference between two sums: 210 - 110 = 100 up and 3020 - 1020 = 2000 down.
  // For the direct tags it is 9 - 6 = 3 and 63 - 52 = 11.
  EXPECT_EQ(last(), (events::TrafficRate{
                        .up = 100, .down = 2000, .totalUp = 210, .totalDown = 3020, .directUp = 3, .directDown = 11}));
}

// An event goes out when the rates or the totals change: the second tick repeats the rate of 100
// but has new totals and is sent. The tray compares the rates alone and hears nothing of that
// tick.
TEST_F(TrafficPoller, PublishesOnChangeWhileTheWindowIsVisible) {
  endpoint.script({vars(0, 0), vars(100, 100), vars(200, 200), vars(200, 200), vars(300, 300), vars(300, 300)});
  start(xray_start());
  advance(1000ms);  // 100 a second
  advance(1000ms);  // 100 again, new totals
  advance(1000ms);  // 0
  EXPECT_EQ(payloads("traffic"),
            (std::vector<std::string>{traffic_json(0, 0, 0, 0, 0, 0), traffic_json(100, 100, 100, 100, 0, 0),
                                      traffic_json(100, 100, 200, 200, 0, 0), traffic_json(0, 0, 200, 200, 0, 0)}));
  // The tray hears of a new pair only.
  EXPECT_EQ(tray, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {100, 100}, {0, 0}}));
  handle->clear();
  app->runtime->window_visible = false;
  // The hidden tick is still sampled. Were it skipped, the next rate would be 100 bytes over two
  // seconds, or 50, and not the 0 expected below.
  advance(1000ms);  // 100 while hidden
  EXPECT_TRUE(payloads("traffic").empty());
  app->runtime->window_visible = true;
  advance(1000ms);  // 0 again, the same as the last sent: sent since the window came back
  EXPECT_EQ(payloads("traffic"), std::vector<std::string>{traffic_json(0, 0, 300, 300, 0, 0)});
  // The window's figures and the supervisor's sample come from the same sample.
  const auto sample = app->last_traffic_sample.lock()->value();
  // Five advances of one second have passed since the first sample at kNow.
  EXPECT_EQ(sample.at, kNow + 5000);
  EXPECT_EQ(std::tuple(sample.up, sample.down, sample.directUp, sample.directDown),
            std::tuple(last().up, last().down, last().directUp, last().directDown));
}

TEST_F(TrafficPoller, TheHistoryKeepsSixHundredRows) {
  // Fills the history to its limit with rows 0 to 599. The poller's first sample is one too many,
  // so row 0 drops out and row 1 becomes the oldest.
  for (int i = 0; i < 600; ++i) app->traffic_history.lock()->push({.at = i, .up = 1, .down = 1});
  endpoint.script({vars(0, 0)});
  start(xray_start());
  const auto rows = history();
  ASSERT_EQ(rows.size(), 600u);
  EXPECT_EQ(rows.front().at, 1);
  EXPECT_EQ(rows.back().at, kNow);
}

TEST_F(TrafficPoller, ATunnelThatOnlySendsWakesTheSupervisorOnce) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rates;  // (up, down) of the samples after the first
    std::vector<std::size_t> wakes;                               // after which of them a waiter is woken
  };
  // A sample counts when it has at least 512 up and nothing down, and the fifth that counts wakes
  // the waiter. In the second case samples 0, 1, 3, 4 and 5 count, so the wake comes at 5. In the
  // third the single byte down at sample 4 clears four counts, and samples 5 to 9 make the next
  // five.
  const Case cases[] = {
      {"five samples of upload only", {{512, 0}, {512, 0}, {600, 0}, {512, 0}, {512, 0}, {512, 0}}, {4}},
      {"an upload of 511 neither counts nor resets", {{512, 0}, {512, 0}, {511, 0}, {512, 0}, {512, 0}, {512, 0}}, {5}},
      {"a download resets, five more wake again",
       {{512, 0}, {512, 0}, {512, 0}, {512, 0}, {512, 1}, {512, 0}, {512, 0}, {512, 0}, {512, 0}, {512, 0}},
       {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reply> script{vars(0, 0)};
    std::uint64_t up = 0, down = 0;
    // The endpoint reports running totals, so the wanted rates are summed up here; with ticks one
    // second apart the poller gets each pair back as the difference.
    for (const auto& [u, d] : c.rates) script.push_back(vars(up += u, down += d));
    endpoint.script(script);
    app->engine_generation += 1;
    start(xray_start());
    std::vector<std::size_t> woken;
    for (std::size_t i = 0; i < c.rates.size(); ++i) {
      // A new waiter listens for each tick. If none is left waiting afterwards, that tick woke it;
      // otherwise it is taken off again so that it cannot blur the next tick's count.
      const auto [id, waiter] = app->tunnel_wakeup.listen();
      advance(1000ms);
      if (app->tunnel_wakeup.waiting() == 0)
        woken.push_back(i);
      else
        app->tunnel_wakeup.forget(id);
    }
    EXPECT_EQ(woken, c.wakes);
    app->engine_generation += 1;
    advance(1000ms);
  }
}

// A member's score is how far its upload and download together have grown since the last reply.
// The highest score names the member, provided it is large enough, and via carries the tag without
// its "b-". In the first case b-a scores 30,000 + 40,000 = 70,000 against 100 for b-b. A growth of
// 65,535 is still too little.
TEST_F(TrafficPoller, TheBalancerMemberCarryingTheTrafficBecomesVia) {
  struct Case {
    std::string_view name;
    std::vector<std::string> tags;
    std::vector<std::string> replies;
    std::vector<std::string> vias;  // of the connection events, in order
  };
  const Case cases[] = {
      {"a member seen before grows by 70,000 bytes",
       {"b-a", "b-b", "b-c"},
       {xray_vars({{"b-a", 0, 0}, {"b-b", 0, 0}, {"b-c", 0, 0}}),
        xray_vars({{"b-a", 30'000, 40'000}, {"b-b", 0, 100}, {"b-c", 0, 0}})},
       {"a"}},
      {"the same member winning again sends nothing",
       {"b-a", "b-b", "b-c"},
       {xray_vars({{"b-a", 0, 0}, {"b-b", 0, 0}}), xray_vars({{"b-a", 0, 70'000}, {"b-b", 0, 0}}),
        xray_vars({{"b-a", 0, 140'000}, {"b-b", 0, 0}})},
       {"a"}},
      {"another member taking over replaces it",
       {"b-a", "b-b"},
       {xray_vars({{"b-a", 0, 0}, {"b-b", 0, 0}}), xray_vars({{"b-a", 0, 70'000}, {"b-b", 0, 0}}),
        xray_vars({{"b-a", 0, 70'000}, {"b-b", 0, 200'000}})},
       {"a", "b"}},
      {"a member seen for the first time scores 0",
       {"b-a", "b-b"},
       {xray_vars({{"b-b", 0, 0}}), xray_vars({{"b-a", 0, 900'000}, {"b-b", 0, 0}})},
       {}},
      {"below 65,536 no member is named",
       {"b-a", "b-b"},
       {xray_vars({{"b-a", 0, 0}, {"b-b", 0, 0}}), xray_vars({{"b-a", 0, 65'535}, {"b-b", 0, 0}})},
       {}},
      {"a single member has no scores",
       {"b-a", "proxy"},
       {xray_vars({{"b-a", 0, 0}}), xray_vars({{"b-a", 0, 900'000}})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handle->clear();
    // Set so that the events can be checked for carrying the kill switch's state along with the
    // new via.
    app->kill_switch_active = true;
    std::vector<Reply> script;
    for (const auto& r : c.replies) script.push_back({r});
    endpoint.script(script);
    app->engine_generation += 1;
    start(xray_start(c.tags, {}));
    // Starts at 1 because start() has already used the first reply.
    for (std::size_t i = 1; i < c.replies.size(); ++i) advance(1000ms);
    std::vector<std::string> vias;
    for (const auto& payload : payloads("connection")) {
      const auto status = json::parse_value(payload).value();
      vias.push_back(status.at("via").get<std::string>());
      EXPECT_TRUE(status.at("killSwitch").get<bool>());
    }
    EXPECT_EQ(vias, c.vias);
    app->engine_generation += 1;
    advance(1000ms);
    // Cleared so that the next case does not begin with this one's winner already in place.
    app->runtime->connection_status.write()->via = std::nullopt;
  }
}

namespace {

// A total given as nullopt leaves its key out altogether, which is how a reply without totals is
// made.
std::string snapshot(std::optional<std::uint64_t> up_total, std::optional<std::uint64_t> down_total,
                     const std::string& connections) {
  std::string out = "{";
  if (up_total) out += fmt::format(R"("uploadTotal":{},)", *up_total);
  if (down_total) out += fmt::format(R"("downloadTotal":{},)", *down_total);
  return out + R"("connections":[)" + connections + "]}";
}

// The texts go into the JSON unescaped, so a path has to be passed with its backslashes already
// doubled.
std::string conn(const std::string& id, std::uint64_t up, const std::string& chain,
                 const std::string& host = "a.example", const std::string& process = "app.exe") {
  return fmt::format(
      R"({{"id":"{}","upload":{},"download":0,"chains":["{}"],"metadata":{{"network":"tcp","host":"{}","destinationPort":443,"processPath":"{}"}}}})",
      id, up, chain, host, process);
}

measurements::ClashApi api(const StatsEndpoint& e, std::string secret = "s3cr3t-value") {
  return {.port = e.port(), .secret = std::move(secret)};
}

}  // namespace

TEST_F(TrafficPoller, ControllersSplitProxyAndDirectByTheirOwnRules) {
  // A second endpoint, so the front and the primary source can answer differently within the same
  // tick. It is local to the test, and each case ends its poller before the function returns.
  StatsEndpoint front;
  struct Case {
    std::string_view name;
    bool engine_controller;               // else xray with the TUN front
    std::vector<std::string> primary;     // the engine's controller, or xray's metrics
    std::vector<std::string> tun_front;   // replies of the front, when there is one
    events::TrafficRate second;           // the second tick's figures
  };
  // The chain names are case-sensitive at the front: "DIRECT" does not count as direct there, so
  // just the 500 bytes of connection b do. The proxy figures still come from xray, hence 7 and not
  // 1000. When the front's reply cannot be read, the direct figure falls back to xray's own
  // counter, 3.
  const Case cases[] = {
      {"the engine's controller: a chain ending in DIRECT is direct",
       true,
       {snapshot(0, 0, ""), snapshot(1500, 0, conn("a", 1000, "DIRECT") + "," + conn("b", 500, "proxy"))},
       {},
       {.up = 500, .down = 0, .totalUp = 500, .totalDown = 0, .directUp = 1000, .directDown = 0}},
      {"the TUN front: DIRECT is proxy, only direct is direct",
       false,
       {xray_vars({{"proxy", 0, 0}}), xray_vars({{"proxy", 7, 0}})},
       {snapshot(0, 0, ""), snapshot(1500, 0, conn("a", 1000, "DIRECT") + "," + conn("b", 500, "direct"))},
       {.up = 7, .down = 0, .totalUp = 7, .totalDown = 0, .directUp = 500, .directDown = 0}},
      {"a failed front leaves the primary's rates",
       false,
       {xray_vars({{"proxy", 0, 0}, {"direct", 0, 0}}), xray_vars({{"proxy", 7, 0}, {"direct", 3, 0}})},
       {snapshot(0, 0, ""), "not json"},
       {.up = 7, .down = 0, .totalUp = 7, .totalDown = 0, .directUp = 3, .directDown = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reply> primary, front_replies;
    for (const auto& r : c.primary) primary.push_back({r});
    for (const auto& r : c.tun_front) front_replies.push_back({r});
    endpoint.script(primary);
    front.script(front_replies);
    app->engine_generation += 1;
    auto s = xray_start({"proxy"}, {"direct"});
    if (c.engine_controller)
      s.source = api(endpoint);
    else
      s.tunFront = api(front, "front-secret");
    start(s);
    advance(1000ms);
    EXPECT_EQ(last(), c.second);
    app->engine_generation += 1;
    advance(1000ms);
  }
  // Each controller was asked with its own secret.
  for (const auto& head : front.heads())
    EXPECT_NE(head.find("Authorization: Bearer front-secret\r\n"), std::string::npos);
}

// Without uploadTotal there is no sample, so neither the history nor the last rate is touched. The
// connections of the same reply are still read, and they fill both the table and the counts.
TEST_F(TrafficPoller, AControllerReplyWithoutTotalsStillFeedsTheTable) {
  endpoint.script({{snapshot(std::nullopt, 5, conn("a", 10, "proxy", "seen.example"))}});
  start({.location = "Riga", .source = api(endpoint), .tunFront = std::nullopt, .generation = app->engine_generation});
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(app->last_traffic.lock()->has_value());
  const auto rows = connection_table::rows_newest_first(app->connection_table);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].host, "seen.example");
  EXPECT_EQ(*app->connection_counts.lock(), (connection_counts::ConnectionCounts{.tcp = 1, .proxy = 1}));
  EXPECT_NE(endpoint.heads().at(0).find("Authorization: Bearer s3cr3t-value\r\n"), std::string::npos);
}

// With a front in place the rows come from its connections, and the flag on the table says so. The
// process path is cut down to its file name.
TEST_F(TrafficPoller, AFrontReplyFeedsTheTableFromTheFront) {
  StatsEndpoint front;
  endpoint.script({vars(0, 0)});
  front.script({{snapshot(0, 0, conn("f", 1, "proxy", "front.example", R"(C:\\Apps\\player.exe)"))}});
  auto s = xray_start();
  s.tunFront = api(front);
  start(s);
  EXPECT_TRUE(app->connection_table.tunFrontFeeds.load());
  const auto rows = connection_table::rows_newest_first(app->connection_table);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].process, "player.exe");
}

TEST_F(TrafficPoller, FailingExchangesFailTheSampleQuietly) {
  struct Case {
    std::string_view name;
    Reply reply;
  };
  // The late reply has a valid body with totals, so nothing but its delay can make that sample
  // fail.
  const Case cases[] = {
      {"a reply later than 900 ms", {.body = snapshot(100, 100, ""), .delay = 1300ms}},
      {"a refused secret", {.body = R"({"message":"Unauthorized"})", .status = 401}},
      {"a status page", {.body = "<html>bad gateway</html>", .status = 502}},
      {"no JSON", {.body = "uploadTotal=5"}},
  };
  // Takes the limit of a default environment in place of the fixture's long one, which a delay of
  // 1300 ms might not exceed.
  request_timeout = measurements::TrafficPollerEnv{}.request_timeout;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *app->traffic_history.lock() = traffic_ring::TrafficRing{};
    endpoint.script({c.reply});
    app->engine_generation += 1;
    start({.location = "Riga",
           .source = api(endpoint, "wrong-secret"),
           .tunFront = std::nullopt,
           .generation = app->engine_generation});
    EXPECT_TRUE(history().empty());
    app->engine_generation += 1;
    advance(1000ms);
    EXPECT_TRUE(ended());
  }
  // Whatever the failures wrote to the log, the secret must not be in it.
  for (const auto& line : *app->runtime->log_ring.lock()) EXPECT_EQ(line.text.find("wrong-secret"), std::string::npos);
}

TEST_F(TrafficPoller, ADisconnectEndsItAtTheNextTickAndSavesTheUsage) {
  with_store();
  endpoint.script({vars(0, 0), vars(1000, 2000, 30, 40)});
  app->kill_switch_active = false;
  start(xray_start({"b-a", "b-b", "proxy"}));
  advance(1000ms);
  const auto history_before = history().size();
  const auto traffic_before = last();
  EXPECT_FALSE(std::filesystem::exists(dir / "usage.json"));  // not due yet
  app->engine_generation += 1;  // a disconnect
  // The tick that notices the disconnect takes no further sample, as the unchanged history and
  // rate show, but it does write the usage collected so far.
  advance(1000ms);
  EXPECT_TRUE(ended());
  EXPECT_EQ(history().size(), history_before);
  EXPECT_EQ(last(), traffic_before);
  const auto saved = storage::parse_usage(files.read_file(dir / "usage.json").value());
  ASSERT_TRUE(saved);
  // kNow lies 800 seconds past a full hour, so the two seconds of this test stay within one
  // bucket. The location's entry holds the proxy bytes alone, without the direct 30 and 40.
  const auto& bucket = saved->at(storage::hour_number(kNow));
  EXPECT_EQ(std::tuple(bucket.up, bucket.down, bucket.directUp, bucket.directDown), std::tuple(1000u, 2000u, 30u, 40u));
  EXPECT_EQ(bucket.locations.at("Riga"), (std::array<std::uint64_t, 2>{1000, 2000}));
}

TEST_F(TrafficPoller, AGenerationChangeDuringASamplePublishesNothingOfIt) {
  // The generation changes while the poller is waiting for this answer. The reply is complete and
  // valid, yet it must be dropped, so the history keeps just the first tick's row.
  endpoint.script({vars(0, 0), {.body = vars(5000, 5000).body, .on_request = [this] { app->engine_generation += 1; }}});
  start(xray_start());
  handle->clear();
  advance(1000ms);
  EXPECT_EQ(history().size(), 1u);
  EXPECT_TRUE(payloads("traffic").empty());
  EXPECT_EQ(last().totalUp, 0u);
  advance(1000ms);
  EXPECT_TRUE(ended());
}

// The new poller must not subtract the old one's total of 1000: its first reading of 9000 gives a
// rate of 0, not 8000. The next rate is 9100 - 9000 = 100.
TEST_F(TrafficPoller, AReconnectStartsAFreshPollerFromZero) {
  endpoint.script({vars(0, 0), vars(1000, 1000)});
  start(xray_start());
  advance(1000ms);
  EXPECT_EQ(last().up, 1000u);
  app->engine_generation += 1;
  advance(1000ms);
  ASSERT_TRUE(ended());
  endpoint.script({vars(9000, 9000), vars(9100, 9100)});
  start(xray_start());
  EXPECT_EQ(last(), (events::TrafficRate{.totalUp = 9000, .totalDown = 9000}));
  advance(1000ms);
  EXPECT_EQ(last().up, 100u);
}
