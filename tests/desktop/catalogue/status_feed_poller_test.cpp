/*
 * Tests the polling of a status feed: when a cycle downloads, which route wins, what reaches the
 * cache and when the window is told. The fixture drives single cycles on a manual clock, with a
 * network scripted by URL and proxy, and keeps the loop state between cycles so that they behave
 * as one run. One test runs the whole loop on a manual sleeper instead. The last group downloads
 * through a local HTTPS server, checks the size limit and the status codes, and finally sends a
 * full cycle through a SOCKS5 proxy.
 */
#include "desktop/catalogue/status_feed_poller.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/status_feed_cache.hpp"
#include "fakes/recording_app_handle.hpp"
#include "tests/fakes/net_fakes.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/manual_sleeper.hpp"
#include "tests/support/socks5_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HttpsServer;
using test_support::Route;
using test_support::Socks5Server;

// 2023-11-14T22:13:20Z.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Two languages and an explicit level, so the same feed shows the choice of language and a level
// being passed on.
const std::string kFeedA = R"({"items":[{"id":"a","level":"warn","text":{"ru":"Работы","en":"Maintenance"}}]})";
const std::string kFeedB = R"({"items":[{"id":"b","text":{"ru":"Новое"},"link":"https://q58vpn.com/news"}]})";
const std::string kFeedExpired = R"({"items":[{"id":"a","text":{"ru":"Работы"},"until":"2020-01-01T00:00:00Z"}]})";
// Runs out at 22:20:00, which is 400 seconds after kNow. Tests step the clock to either side of
// that moment.
const std::string kFeedSoonOver = R"({"items":[{"id":"c","text":{"ru":"Скоро"},"until":"2023-11-14T22:20:00Z"}]})";
const std::vector<std::string> kUrls = {"https://cdn.example/status/status.json",
                                        "https://h.example/status/status.json"};

using FetchFn = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::string, std::optional<std::string>, std::stop_token)>;

// The poller's network answering through the test's functions.
class FnFeedNetwork final : public catalogue::FeedNetwork {
 public:
  FnFeedNetwork(FetchFn fetch, std::function<std::optional<net::LocalProxy>()> endpoint)
      : fetch_(std::move(fetch)), endpoint_(std::move(endpoint)) {}
  boost::asio::awaitable<std::optional<std::string>> fetch(std::string url, std::optional<std::string> proxy,
                                                           std::stop_token cancel) const override {
    // Hands on the awaitable without being a coroutine itself. The lambda that made it lives in
    // fetch_, so captures used after a suspension stay valid as long as this network object does.
    return fetch_(std::move(url), std::move(proxy), std::move(cancel));
  }
  std::optional<net::LocalProxy> engine_endpoint() const override { return endpoint_(); }

 private:
  FetchFn fetch_;
  std::function<std::optional<net::LocalProxy>()> endpoint_;
};

class FeedPoller : public ::testing::Test {
 protected:
  // The runtime state is replaced so that it reads the manual clock. The window starts visible
  // because a hidden one fetches nothing. Both happen before the app is handed to the handle,
  // where the cycle finds it.
  FeedPoller() {
    app->runtime = std::make_shared<state::RuntimeState>(clock);
    app->runtime->window_visible = true;
    (void)handle->manage(app);
    (void)handle->manage(cache);
  }

  // Answers by URL and proxy (empty: direct); an unscripted download fails.
  catalogue::FeedPoller poller() {
    // The lambdas look up bodies and endpoint when they are called, so a test may change them
    // between cycles without building a new poller. Each download is recorded before its answer is
    // looked up, so failed ones count as well.
    catalogue::FeedPoller p;
    p.urls = kUrls;
    p.network = std::make_shared<FnFeedNetwork>(
        [this](std::string url, std::optional<std::string> proxy,
               std::stop_token cancel) -> boost::asio::awaitable<std::optional<std::string>> {
          const std::string via = proxy.value_or("");
          fetched.push_back(url + " " + via);
          tokens.push_back(cancel);
          const auto found = bodies.find({url, via});
          co_return found == bodies.end() ? std::nullopt : std::optional(found->second);
        },
        [this] { return endpoint; });
    p.sleeper = fakes::sleeper(sleeper.sleep());
    return p;
  }

  // Runs one cycle to its end: run() returns when the context has no work left. The local context
  // hides the member of the same name, which serves the sleeper. The loop state is passed by
  // reference and carries over to the next call.
  void cycle() {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, catalogue::status_feed_cycle(*handle, poller_, loop), boost::asio::detached);
    io.run();
  }

  std::vector<std::string> feed_events() const {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == "status-feed") out.push_back(e.payload);
    return out;
  }

  // Gives back a copy, so the lock on the cache is held for this one expression.
  std::optional<std::string> cached() { return *state::lock_feed_cache(*cache); }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
  // Before the sleeper: its timers must go while their context still exists.
  boost::asio::io_context io;
  test_support::ManualSleeper sleeper{clock};
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  std::shared_ptr<state::FeedCache> cache = std::make_shared<state::FeedCache>();
  std::map<std::pair<std::string, std::string>, std::string> bodies;
  std::optional<net::LocalProxy> endpoint;
  std::vector<std::string> fetched;
  std::vector<std::stop_token> tokens;
  // Built while the fixture is being constructed, so the sleeper it uses has to be declared
  // further up.
  catalogue::FeedPoller poller_ = poller();
  catalogue::FeedLoopState loop;
};

// Cycles with a hidden window must not use up the half-hour wait: after two of them the first
// visible cycle downloads without further delay.
TEST_F(FeedPoller, HiddenWindowFetchesNothingAndTheFirstVisibleCycleFetchesAtOnce) {
  bodies[{kUrls[0], ""}] = kFeedA;
  app->runtime->window_visible = false;
  cycle();
  clock->advance_ms(60'000);
  cycle();
  EXPECT_TRUE(fetched.empty());
  EXPECT_TRUE(feed_events().empty());

  app->runtime->window_visible = true;
  cycle();
  EXPECT_FALSE(fetched.empty());
  EXPECT_EQ(cached(), kFeedA);
  // The feed has no link, which is sent as an explicit null, and the default language picks the
  // first of the two texts.
  EXPECT_EQ(feed_events(), std::vector<std::string>{R"([{"id":"a","level":"warn","text":"Работы","link":null}])"});
}

TEST_F(FeedPoller, FetchesAgainOnlyAfterHalfAnHour) {
  bodies[{kUrls[0], ""}] = kFeedA;
  cycle();
  const std::size_t first = fetched.size();
  ASSERT_GT(first, 0u);
  clock->advance_ms(60'000);
  cycle();
  EXPECT_EQ(fetched.size(), first);
  // Together with the first minute this makes 60,000 + 1,739,999 = 1,799,999 ms, one short of half
  // an hour. The single millisecond that follows reaches the limit exactly.
  clock->advance_ms(1'800'000 - 60'000 - 1);
  cycle();
  EXPECT_EQ(fetched.size(), first);
  clock->advance_ms(1);
  cycle();
  EXPECT_GT(fetched.size(), first);
  // An unchanged feed sends no second event.
  EXPECT_EQ(feed_events().size(), 1u);
}

// The program's downloads block on the pool: a loser that is not stopped runs on to its time-out.
TEST_F(FeedPoller, EveryDownloadIsStoppedOnceTheCycleHasItsFeed) {
  bodies[{kUrls[1], ""}] = kFeedA;
  // An endpoint makes the proxy route possible, so the count of two below means that it was left
  // out by choice.
  endpoint = net::LocalProxy{.auth = std::nullopt, .socks_port = 1080};
  cycle();
  ASSERT_EQ(cached(), kFeedA);
  ASSERT_EQ(tokens.size(), 2u);  // the direct route won: the tunnel was not asked
  for (const std::stop_token& token : tokens) {
    // A default token can never be stopped and would pass unnoticed in a real download, so the
    // test also asks for a token tied to a stop source.
    EXPECT_TRUE(token.stop_possible());
    EXPECT_TRUE(token.stop_requested());
  }
}

TEST_F(FeedPoller, AFailedFetchAlsoWaitsHalfAnHour) {
  cycle();
  const std::size_t first = fetched.size();
  EXPECT_EQ(first, 2u);  // both addresses, direct only: no engine runs
  // The address would answer from now on, so an unchanged count and an empty cache show that the
  // cycle did not ask, rather than asked and failed.
  bodies[{kUrls[0], ""}] = kFeedA;
  clock->advance_ms(60'000);
  cycle();
  EXPECT_EQ(fetched.size(), first);
  EXPECT_FALSE(cached());
}

// The cache keeps the raw body, expired notice included; the date is applied when the list for the
// window is made. The empty list has to be sent, or the old notice would stay on screen.
TEST_F(FeedPoller, ExpiredFeedReplacesCurrentNoticesWithAnEmptyList) {
  bodies[{kUrls[0], ""}] = kFeedA;
  cycle();
  bodies[{kUrls[0], ""}] = kFeedExpired;
  clock->advance_ms(1'800'000);
  cycle();
  EXPECT_EQ(cached(), kFeedExpired);
  const auto events = feed_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "[]");
}

TEST_F(FeedPoller, ANoticeThatRunsOutDisappearsAtTheNextCycle) {
  bodies[{kUrls[0], ""}] = kFeedSoonOver;
  cycle();
  clock->advance_ms(60'000);
  cycle();  // still valid: nothing new to say
  // Now 60 + 360 = 420 seconds have passed, 20 more than the notice lasts. That is far below half
  // an hour, so the notice is dropped from the cached feed without a download.
  clock->advance_ms(6 * 60'000);
  cycle();
  EXPECT_EQ(feed_events(),
            (std::vector<std::string>{R"([{"id":"c","level":"info","text":"Скоро","link":null}])", "[]"}));
}

// Covers a body that is not JSON, JSON of the wrong shape, a bad body through the proxy and a
// download that fails. None of them may overwrite the feed seeded here.
TEST_F(FeedPoller, BadBodiesKeepTheCachedFeed) {
  *state::lock_feed_cache(*cache) = kFeedB;
  bodies[{kUrls[0], ""}] = "<html>blocked</html>";
  bodies[{kUrls[1], ""}] = R"({"items":"nope"})";
  endpoint = net::LocalProxy{.auth = std::nullopt, .socks_port = 1080};
  bodies[{kUrls[1], "socks5h://127.0.0.1:1080"}] = "also not a feed";
  cycle();
  // Two addresses times two routes. With no usable answer the cycle has to go through all four.
  EXPECT_EQ(fetched.size(), 4u);  // both routes tried
  EXPECT_EQ(cached(), kFeedB);
}

TEST_F(FeedPoller, EngineProxyCarriesTheFeedWhenDirectFails) {
  endpoint = net::LocalProxy{.auth = std::pair<std::string, std::string>("u1", "p1"), .socks_port = 1080};
  // The lookup key contains the full proxy URL, so this body is found only if the credentials and
  // the port were put together correctly.
  bodies[{kUrls[1], "socks5h://u1:p1@127.0.0.1:1080"}] = kFeedB;
  cycle();
  EXPECT_EQ(cached(), kFeedB);
  EXPECT_EQ(fetched.size(), 4u);
}

TEST_F(FeedPoller, LanguageSwitchReEmitsTheNotices) {
  bodies[{kUrls[0], ""}] = kFeedA;
  cycle();
  app->settings.write()->language = "en";
  // One minute is too short for a new download. The second event comes from the cached feed, whose
  // text differs once the language has changed.
  clock->advance_ms(60'000);
  cycle();
  const auto events = feed_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"([{"id":"a","level":"warn","text":"Maintenance","link":null}])");
}

// Follows the loop by the clock. The first cycle is at 10 s and fetches; later cycles fall at 70
// s, 130 s and so on, up to 1,750 s and 1,810 s. Half an hour after the first fetch is 1,810 s, so
// that cycle is the next to fetch.
TEST_F(FeedPoller, LoopWaitsTenSecondsThenAMinuteBetweenCycles) {
  bodies[{kUrls[0], ""}] = kFeedA;
  boost::asio::co_spawn(io, catalogue::status_feed_loop(handle, poller_), boost::asio::detached);
  const auto poll = [&] {
    // A context that has run out of ready work counts as stopped, and poll() would then do nothing
    // until restart() is called.
    io.restart();
    io.poll();
  };
  sleeper.advance(9'900ms, poll);
  EXPECT_TRUE(fetched.empty());
  sleeper.advance(100ms, poll);
  EXPECT_EQ(fetched.size(), 2u);  // both addresses at once
  EXPECT_EQ(feed_events().size(), 1u);
  // Cycles at 10 s, 70 s, … ; the next fetch at the first cycle 1800 s after the first.
  sleeper.advance(1'790'000ms, poll, 10'000ms);
  EXPECT_EQ(fetched.size(), 2u);
  // Moves the total from 1,800 s to 1,810 s, where the thirty-first cycle meets the half-hour
  // limit.
  sleeper.advance(10'000ms, poll);
  EXPECT_EQ(fetched.size(), 4u);
  const auto asked = sleeper.asked();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], 10'000ms);
  EXPECT_EQ(asked[1], 60'000ms);
  io.stop();
}

// No endpoint gives no URL, and credentials appear only when the endpoint has them. The socks5h
// scheme leaves name lookup to the proxy, which matters where local lookup is blocked.
TEST(EngineProxyUrl, SocksUrlOfTheRunningEngine) {
  EXPECT_EQ(catalogue::engine_proxy_url(std::nullopt), std::nullopt);
  EXPECT_EQ(catalogue::engine_proxy_url(net::LocalProxy{.auth = std::nullopt, .socks_port = 10808}),
            "socks5h://127.0.0.1:10808");
  EXPECT_EQ(catalogue::engine_proxy_url(
                net::LocalProxy{.auth = std::pair<std::string, std::string>("ab", "cd"), .socks_port = 10808}),
            "socks5h://ab:cd@127.0.0.1:10808");
}

class FetchStatusFeed : public ::testing::Test {
 protected:
  // Requests go to the local server whatever host the URL names, and its certificate is checked
  // against the test authority.
  net::ClientEnv env() const { return {.resolve = {}, .connect_to = server.connect_to(), .ca_file = server.ca_file()}; }
  test_support::TempDir dir;
  HttpsServer server{dir.path()};
};

// The limit is 65,536 bytes and includes that size; 65,537 is refused. The chunked case matters
// because such a reply declares no total length, so the limit must hold while the body is being
// read.
TEST_F(FetchStatusFeed, AnswersOnlySuccessfulBodiesWithinTheLimit) {
  server.route("/ok", Route(kFeedA));
  server.route("/at-limit", Route(std::string(0x10000, ' ')));
  server.route("/over", Route(std::string(0x10001, ' ')));
  server.route("/over-chunked", Route(std::string(0x10001, ' ')).chunks(4096));
  server.route("/gone", Route(kFeedA, 404));
  server.route("/moved", Route(kFeedA, 301).header("Location", "https://cdn.example/ok"));
  struct Case {
    std::string_view name;
    std::string path;
    bool answered;
  };
  const Case cases[] = {
      {"feed", "/ok", true},           {"exactly 64 KiB", "/at-limit", true},
      {"over 64 KiB", "/over", false}, {"over 64 KiB in chunks", "/over-chunked", false},
      {"status 404", "/gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalogue::fetch_status_feed("https://cdn.example" + c.path, std::nullopt, env(), {}).has_value(),
              c.answered);
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("user-agent"), "Q58VPN/" Q58_VERSION " (Windows; Xray-core)");
  // This path answered in the table above, so the missing body here is due to the proxy scheme.
  EXPECT_EQ(catalogue::fetch_status_feed("https://cdn.example/ok", "ftp://127.0.0.1:1", env(), {}), std::nullopt);
}

// Runs a real cycle with real downloads. The direct environment sends both hosts to a port where
// nothing listens, while the tunnel environment has no overrides and leaves the names to the
// proxy.
TEST_F(FetchStatusFeed, DirectBlockedFeedArrivesThroughTheEngineProxy) {
  server.route("/status/status.json", Route(kFeedA));
  Socks5Server socks(std::pair<std::string, std::string>("u1", "p1"), server.socks_targets());
  net::ClientEnv blocked = env();
  blocked.connect_to = {"cdn.example:443:127.0.0.1:1", "h.example:443:127.0.0.1:1"};
  net::ClientEnv tunnel{.resolve = {}, .connect_to = {}, .ca_file = server.ca_file()};

  auto clock = std::make_shared<platform::ManualClock>(kNow);
  auto app = std::make_shared<state::AppState>(program::system_app_parts());
  app->runtime = std::make_shared<state::RuntimeState>(clock);
  app->runtime->window_visible = true;
  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  auto cache = std::make_shared<state::FeedCache>();
  (void)handle->manage(app);
  (void)handle->manage(cache);

  catalogue::FeedPoller poller;
  poller.urls = kUrls;
  poller.network = std::make_shared<FnFeedNetwork>(
      [&](std::string url, std::optional<std::string> proxy,
          std::stop_token cancel) -> boost::asio::awaitable<std::optional<std::string>> {
        // The download blocks inside the coroutine, so the attempts take turns on the one thread.
        // The references captured here stay valid because io.run() returns before the locals go.
        co_return catalogue::fetch_status_feed(url, proxy, proxy ? tunnel : blocked, cancel);
      },
      [&] {
        return std::optional(
            net::LocalProxy{.auth = std::pair<std::string, std::string>("u1", "p1"), .socks_port = socks.port()});
      });
  catalogue::FeedLoopState loop;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, catalogue::status_feed_cycle(*handle, poller, loop), boost::asio::detached);
  io.run();
  EXPECT_EQ(*state::lock_feed_cache(*cache), kFeedA);
  // The cached feed alone does not tell the route; a target asked of the proxy shows that the
  // tunnel was used.
  EXPECT_FALSE(socks.targets_asked().empty());
}

}  // namespace
