/*
 * Checks how a subscription download races its own URL, mirrors and fallback over several routes.
 * The fixture runs fetch_subscription on one io_context, while a hand-driven clock moves both the
 * race's timers and the scripted downloads, so start times can be compared to the millisecond.
 * FakeDownloads records each call with its URL, port, time and stop token, and the tests read
 * those records along with the final result. Two plain tests cover the choice of errors and
 * candidates. The last test repeats a small race with real threads and timers.
 */
#include "desktop/net/mirror_race.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/runtime/runtime.hpp"

#include "tests/fakes/net_fakes.hpp"
#include "tests/support/manual_sleeper.hpp"
#include "tests/support/net_failures.hpp"

namespace {

using namespace std::chrono_literals;
using net::FetchResult;

const std::string kUrl = "https://sub.example.com/sub?token=1";

// A success with an empty profile; its note lets a test tell which download won.
FetchResult ok(std::string note) { return net::Fetched{.notes = {std::move(note)}, .profile = {}}; }
// Goes through net_error_of to get a typed error such as an HTTP status. A plain message with the
// same text would not count as a reason to try a mirror.
FetchResult fail(std::string_view error) { return std::unexpected(test_support::net_error_of(error)); }

// The bracketed words stand for no result and for success, so a comparison with an error text
// fails with a readable message instead of reading an absent value.
std::string error_of(const std::optional<FetchResult>& r) {
  if (!r) return "<no result>";
  return *r ? "<success>" : r->error().text();
}

// Scripted downloads keyed by URL and proxy port (0: direct); an unscripted one hangs.
class FakeDownloads {
 public:
  // The download waits for `after`, then throws if `throws` is set, and otherwise gives `result`.
  // A throwing script ignores its result.
  struct Script {
    std::chrono::milliseconds after{0};
    FetchResult result;
    bool throws = false;
  };
  struct Call {
    std::string url;
    std::uint16_t port = 0;
    std::int64_t at_ms = 0;
  };

  // The sleeper is held by reference and must outlive this object; the fixture declares it first
  // for that reason.
  FakeDownloads(std::shared_ptr<platform::ManualClock> clock, test_support::ManualSleeper& sleeper)
      : clock_(std::move(clock)), sleeper_(sleeper) {}

  // Scripting the same URL and port again replaces the old entry, which loops over cases rely on.
  void script(const std::string& url, std::uint16_t port, Script s) { scripts_[{url, port}] = std::move(s); }

  // The race gets the same sleeper the downloads wait on, so one advance of the clock moves both.
  // The callback holds `this`, so the object must outlive the race.
  net::RaceDeps deps() {
    return fakes::race_deps([this](net::DownloadCall call) { return download(std::move(call)); }, sleeper_.sleep());
  }

  // One entry per started download, in starting order. The three vectors share their indexes as
  // long as a test does not clear just one of them.
  std::vector<Call> calls;
  std::vector<std::stop_token> cancels;
  std::vector<std::vector<std::string>> allowed;

 private:
  boost::asio::awaitable<FetchResult> download(net::DownloadCall call) {
    const std::uint16_t port = call.proxy ? call.proxy->socks_port : 0;
    // Recorded before the first wait, so at_ms is the moment the race started this download.
    calls.push_back({call.url, port, clock_->monotonic_ms()});
    cancels.push_back(call.cancel);
    allowed.push_back(*call.allowed_hosts);
    const auto found = scripts_.find({call.url, port});
    if (found == scripts_.end()) {
      // An hour is far beyond the 30 s a run lasts by default, so within a test this wait ends by
      // cancellation or not at all.
      auto hanging = sleeper_.sleep()(std::chrono::hours(1));
      co_await std::move(hanging);
      co_return fail("network: never");
    }
    // Copied, so the entry in the map can be replaced while this download is still waiting.
    const Script s = found->second;
    auto waiting = sleeper_.sleep()(s.after);
    co_await std::move(waiting);
    if (s.throws) throw std::runtime_error("download task failed");
    co_return s.result;
  }

  std::shared_ptr<platform::ManualClock> clock_;
  test_support::ManualSleeper& sleeper_;
  std::map<std::pair<std::string, std::uint16_t>, Script> scripts_;
};

class MirrorRace : public ::testing::Test {
 protected:
  // Drives one fetch to its end or through for_at_most of manual time, and leaves the outcome in
  // `result`. The field must be empty on entry, because polling stops as soon as it holds a value;
  // tests with a second run reset it first.
  void run(net::FetchInput input, std::chrono::milliseconds for_at_most = 30s) {
    boost::asio::co_spawn(io, net::fetch_subscription(std::move(input), fakes.deps()),
                          [this](std::exception_ptr failure, FetchResult r) {
                            // An exception that leaves the fetch itself becomes "task failed", a
                            // text no test expects, so it shows up as a failure.
                            if (failure) r = fail("task failed");
                            result = std::move(r);
                          });
    const auto poll = [this] {
      // An io_context that runs out of work is stopped, and poll() would then return at once
      // without running new handlers.
      io.restart();
      io.poll();
    };
    sleeper.advance(for_at_most, [&] {
      if (!result) poll();
    });
    // Runs the handlers still queued once the callback above has stopped polling.
    poll();
  }

  std::vector<std::string> called_urls() const {
    std::vector<std::string> out;
    for (const auto& c : fakes.calls) out.push_back(c.url);
    return out;
  }

  static net::FetchRoute direct() { return {.label = std::nullopt, .proxy = std::monostate{}, .delay = 0ms}; }
  // The label is added to the notes when this route wins. Tests that want the route at once set
  // its delay to 0.
  static net::FetchRoute tunnel() {
    return {.label = "загружено через туннель",
            .proxy = net::LocalProxy{.auth = std::nullopt, .socks_port = 1080},
            .delay = 3000ms};
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  // Before the sleeper: its timers must go while their context still exists.
  boost::asio::io_context io;
  // Uses the clock above, and fakes below uses both, so the order of these members matters.
  test_support::ManualSleeper sleeper{clock};
  FakeDownloads fakes{clock, sleeper};
  // The outer optional tells whether the fetch has ended, the inner value whether it succeeded.
  std::optional<FetchResult> result;
};

TEST(MirrorWorthy, NetworkAndServerErrorsOnly) {
  using error_codes::Code;
  struct Case {
    net::NetError error;
    bool worthy;
  };
  // The line for HTTP is drawn at 500: 499 is refused while 500, 599 and even 1000 count. Network
  // failures count whatever their text, even an empty one.
  const Case cases[] = {
      {net::network_failure("x"), true},
      {net::network_failure(""), true},
      {net::http_failure(500), true},
      {net::http_failure(503), true},
      {net::http_failure(599), true},
      {net::http_failure(1000), true},
      {net::http_failure(404), false},
      {net::http_failure(499), false},
      {net::http_failure(0), false},
      {net::socks_failure(5), false},
      {net::net_failure(Code::hwid_limit), false},
      {net::net_failure(Code::too_large), false},
      {net::net_failure(Code::empty), false},
      {net::net_failure(Code::timeout), false},
      // Messages are no codes, whatever they read like.
      {net::net_message("network: x"), false},
      {net::net_message("Network: x"), false},
      {net::net_message("http_503"), false},
      {net::net_message("http_5x0"), false},
      {net::net_message(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(net::is_mirror_worthy_error(c.error), c.worthy);
  }
}

TEST(MirrorCandidates, OwnUrlThenMirrorsThenFallback) {
  // A mirror replaces the host, and the port if it names one, and keeps path and query. The
  // fallback is taken as a whole URL. The second field is the name used in notes and is absent for
  // the original URL.
  const auto got =
      net::mirror_candidates(kUrl, {"m1.example", "m2.example:8443"}, std::string("https://fb.example/other?x=1"));
  const std::vector<net::MirrorCandidate> expected = {
      {kUrl, std::nullopt},
      {"https://m1.example/sub?token=1", "m1.example"},
      {"https://m2.example:8443/sub?token=1", "m2.example:8443"},
      {"https://fb.example/other?x=1", "fb.example"},
  };
  EXPECT_EQ(got, expected);
  // A fallback whose host cannot be read is left out.
  EXPECT_EQ(net::mirror_candidates(kUrl, {}, std::string("fb.example/x")).size(), 1u);
  // The list runs mirrors first, then the original host, then the fallback's host.
  EXPECT_EQ(net::redirect_allowed_hosts(kUrl, {"m1.example"}, std::string("https://fb.example/x")),
            (std::vector<std::string>{"m1.example", "sub.example.com", "fb.example"}));
}

TEST_F(MirrorRace, DirectNotFoundEndsTheFetchWithoutMirrorsOrRoutes) {
  // A 404 is no reason to try a mirror. It arrives at 100 ms, well before the mirror is due at
  // 1500 ms and the tunnel at 3000 ms, and must call both off.
  fakes.script(kUrl, 0, {.after = 100ms, .result = fail("http_404")});
  run({.url = kUrl, .mirrors = {"m1.example"}, .fallback_url = std::nullopt, .routes = {direct(), tunnel()}});
  ASSERT_TRUE(result);
  EXPECT_EQ(error_of(result), "http_404");
  EXPECT_EQ(called_urls(), std::vector<std::string>{kUrl});
}

TEST_F(MirrorRace, HangingPrimaryLosesToTheFirstMirror) {
  // The original URL has no script and hangs. The first mirror starts at 1500 ms and answers at
  // 1600 ms, before the second is due at 3000 ms, which is why two calls are expected.
  fakes.script("https://m1.example/sub?token=1", 0, {.after = 100ms, .result = ok("формат: base64, локаций: 3")});
  run({.url = kUrl, .mirrors = {"m1.example", "m2.example"}, .fallback_url = std::nullopt, .routes = {direct()}});
  ASSERT_TRUE(result && *result) << (result ? result->error().text() : "no result");
  // The download's own note comes first; the race then adds one that names the mirror used.
  EXPECT_EQ((*result)->notes,
            (std::vector<std::string>{"формат: base64, локаций: 3",
                                      "основной домен недоступен, использован резервный m1.example"}));
  ASSERT_EQ(fakes.calls.size(), 2u);
  EXPECT_EQ(fakes.calls[1].at_ms - fakes.calls[0].at_ms, 1500);
  // The loser is cancelled: its flag is set and its wait has ended.
  EXPECT_TRUE(fakes.cancels[0].stop_requested());
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

TEST_F(MirrorRace, CandidatesStartEveryStaggerWhileNothingFinishes) {
  // Nothing is scripted, so all four candidates hang. The fourth starts at 4500 ms, and 5 s is
  // just enough to see it.
  run({.url = kUrl,
       .mirrors = {"m1.example", "m2.example"},
       .fallback_url = "https://fb.example/f",
       .routes = {direct()}},
      5s);
  ASSERT_EQ(fakes.calls.size(), 4u);
  const std::int64_t t0 = fakes.calls[0].at_ms;
  EXPECT_EQ(fakes.calls[1].at_ms - t0, 1500);
  EXPECT_EQ(fakes.calls[2].at_ms - t0, 3000);
  EXPECT_EQ(fakes.calls[3].at_ms - t0, 4500);
  EXPECT_EQ(fakes.calls[3].url, "https://fb.example/f");
  // Each download is given the full list of hosts, not just the one in its own URL.
  for (const auto& hosts : fakes.allowed)
    EXPECT_EQ(hosts, (std::vector<std::string>{"m1.example", "m2.example", "sub.example.com", "fb.example"}));
}

TEST_F(MirrorRace, AFailureStartsTheNextCandidateAtOnceWhenNothingRuns) {
  struct Case {
    std::string_view name;
    std::string error;
  };
  const Case cases[] = {{"server error", "http_503"}, {"network", "network: Couldn't connect to server"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are shared by both cases, and the indexes below count from the start of this one.
    fakes.calls.clear();
    fakes.script(kUrl, 0, {.after = 200ms, .result = fail(c.error)});
    fakes.script("https://m1.example/sub?token=1", 0, {.after = 100ms, .result = ok("m1")});
    result.reset();
    run({.url = kUrl, .mirrors = {"m1.example"}, .fallback_url = std::nullopt, .routes = {direct()}});
    ASSERT_TRUE(result && *result);
    ASSERT_EQ(fakes.calls.size(), 2u);
    // The mirror starts when the first download fails at 200 ms, not at the usual 1500 ms.
    EXPECT_EQ(fakes.calls[1].at_ms - fakes.calls[0].at_ms, 200);
  }
}

TEST_F(MirrorRace, WithoutMirrorsARouteFailsWithItsOnlyCandidate) {
  // 502 would justify a mirror, but there is none left, so the error itself is the outcome.
  fakes.script(kUrl, 0, {.after = 100ms, .result = fail("http_502")});
  run({.url = kUrl, .mirrors = {}, .fallback_url = std::nullopt, .routes = {direct()}});
  EXPECT_EQ(error_of(result), "http_502");
}

TEST_F(MirrorRace, PrimaryErrorReplacesAMirrorErrorOnAProxiedRoute) {
  auto route = tunnel();
  route.delay = 0ms;
  // The mirror starts at 1500 ms and fails at 1600 ms; the original URL fails later, at 2000 ms.
  // The route must report the original URL's error and not keep the mirror's.
  fakes.script("https://m1.example/sub?token=1", 1080, {.after = 100ms, .result = fail("http_502")});
  fakes.script(kUrl, 1080, {.after = 2000ms, .result = fail("network: Timeout was reached")});
  run({.url = kUrl, .mirrors = {"m1.example"}, .fallback_url = std::nullopt, .routes = {route}});
  EXPECT_EQ(error_of(result), "network: Timeout was reached");
}

TEST_F(MirrorRace, HwidLimitOfAProxiedRouteWinsOverNetworkErrors) {
  auto location = tunnel();
  location.label = "загружено через локацию NL";
  location.proxy = net::LocalProxy{.auth = std::nullopt, .socks_port = 2080};
  location.delay = 6000ms;
  // Both URLs are scripted on each of the three ports, so that none of the six downloads hangs.
  for (const std::string& url : {kUrl, std::string("https://m1.example/sub?token=1")}) {
    fakes.script(url, 0, {.after = 100ms, .result = fail("network: Could not resolve host")});
    fakes.script(url, 1080, {.after = 100ms, .result = fail("hwid_limit")});
    fakes.script(url, 2080, {.after = 100ms, .result = fail("network: Connection refused")});
  }
  // The routes are listed against the order of their delays, so the outcome cannot rest on the
  // direct one coming first.
  run({.url = kUrl, .mirrors = {"m1.example"}, .fallback_url = std::nullopt, .routes = {location, tunnel(), direct()}});
  EXPECT_EQ(error_of(result), "hwid_limit");
  // Two URLs on three routes. The tunnel's mirror is tried even after its first URL answered
  // hwid_limit, unlike the 404 on the direct route, which ends the fetch.
  EXPECT_EQ(fakes.calls.size(), 6u);
}

TEST_F(MirrorRace, TunnelStartsEarlyOnceTheDirectRouteFailed) {
  fakes.script(kUrl, 0, {.after = 200ms, .result = fail("http_503")});
  fakes.script(kUrl, 1080, {.after = 100ms, .result = ok("формат: json")});
  // With the direct route failed at 200 ms nothing is running, so the tunnel starts then instead
  // of waiting out its 3000 ms.
  run({.url = kUrl, .mirrors = {}, .fallback_url = std::nullopt, .routes = {tunnel(), direct()}});
  ASSERT_TRUE(result && *result);
  // The route's label follows the note of the download.
  EXPECT_EQ((*result)->notes, (std::vector<std::string>{"формат: json", "загружено через туннель"}));
  ASSERT_EQ(fakes.calls.size(), 2u);
  EXPECT_EQ(fakes.calls[1].port, 1080);
  EXPECT_EQ(fakes.calls[1].at_ms - fakes.calls[0].at_ms, 200);
}

TEST_F(MirrorRace, ProxiedRoutesWaitTheirDelayWhileTheDirectOneRuns) {
  fakes.script(kUrl, 1080, {.after = 100ms, .result = ok("через туннель")});
  // The direct download has no script and hangs. As it has not failed, the tunnel must wait its
  // full 3000 ms.
  run({.url = kUrl, .mirrors = {}, .fallback_url = std::nullopt, .routes = {direct(), tunnel()}});
  ASSERT_TRUE(result && *result);
  ASSERT_EQ(fakes.calls.size(), 2u);
  EXPECT_EQ(fakes.calls[1].at_ms - fakes.calls[0].at_ms, 3000);
}

TEST_F(MirrorRace, FailedFetchesPreferDefiniteThenDirectThenNetwork) {
  struct Case {
    std::string_view name;
    std::string direct;
    std::string tunnel;
    std::string expected;
  };
  // The tunnel's "empty" outranks a direct 500, while the direct 500 outranks the tunnel's network
  // error. When a route has failed thus matters less than what it failed with.
  const Case cases[] = {
      {"definite of a proxied route", "http_500", "empty", "empty"},
      {"direct before network", "http_500", "network: x", "http_500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.script(kUrl, 0, {.after = 100ms, .result = fail(c.direct)});
    fakes.script(kUrl, 1080, {.after = 100ms, .result = fail(c.tunnel)});
    result.reset();
    run({.url = kUrl, .mirrors = {}, .fallback_url = std::nullopt, .routes = {direct(), tunnel()}});
    EXPECT_EQ(error_of(result), c.expected);
  }
}

TEST_F(MirrorRace, PendingEndpointIsAwaitedAndItsFailureIsANetworkError) {
  net::FetchRoute ready = tunnel();
  ready.delay = 0ms;
  // A pending endpoint is a coroutine the race awaits to learn the proxy. The port it gives, 3080,
  // is the one the download must then use.
  ready.proxy = net::PendingEndpoint([]() -> boost::asio::awaitable<std::expected<net::LocalProxy, net::NetError>> {
    co_return net::LocalProxy{.auth = std::nullopt, .socks_port = 3080};
  });
  fakes.script(kUrl, 3080, {.after = 100ms, .result = ok("через локацию")});
  run({.url = kUrl, .mirrors = {}, .fallback_url = std::nullopt, .routes = {ready}});
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(fakes.calls.at(0).port, 3080);

  net::FetchRoute broken = ready;
  // The failure is a plain message without a code; the race puts "network: " in front of it.
  broken.proxy = net::PendingEndpoint([]() -> boost::asio::awaitable<std::expected<net::LocalProxy, net::NetError>> {
    co_return std::unexpected(net::net_message("port 3080 is held by another program"));
  });
  result.reset();
  run({.url = kUrl, .mirrors = {}, .fallback_url = std::nullopt, .routes = {broken}});
  EXPECT_EQ(error_of(result), "network: port 3080 is held by another program");
}

TEST_F(MirrorRace, NothingFiledIsUnreachable) {
  // The success given here is not used, because `throws` takes effect first. The exception leaves
  // the race with no error to report, which must give the same text as having no routes.
  fakes.script(kUrl, 0, {.after = 100ms, .result = ok("x"), .throws = true});
  run({.url = kUrl, .mirrors = {}, .fallback_url = std::nullopt, .routes = {direct()}});
  EXPECT_EQ(error_of(result), "network: unreachable");
  result.reset();
  run({.url = kUrl, .mirrors = {}, .fallback_url = std::nullopt, .routes = {}});
  EXPECT_EQ(error_of(result), "network: unreachable");
}

TEST_F(MirrorRace, TheWinnerCancelsEveryOtherRoute) {
  // The direct download answers at 4000 ms. The tunnel's own mirror would be due at 4500 ms, so it
  // does not start.
  fakes.script(kUrl, 0, {.after = 4000ms, .result = ok("прямо")});
  run({.url = kUrl, .mirrors = {"m1.example"}, .fallback_url = std::nullopt, .routes = {direct(), tunnel()}});
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->notes, std::vector<std::string>{"прямо"});
  // Direct primary, direct mirror at 1.5 s, tunnel primary at 3 s: all told to stop.
  EXPECT_EQ(fakes.calls.size(), 3u);
  // This includes the winner's own token: the stop request goes to the finished download as well.
  for (const auto& cancel : fakes.cancels) EXPECT_TRUE(cancel.stop_requested());
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

// The program's shape: several task threads, downloads on the blocking pool, real timers.
TEST(MirrorRaceOnTheRuntime, BlockingDownloadsOnThePoolAndTimersEndWithTheRace) {
  runtime::Runtime rt(4, 4);
  // Counted on pool threads, so it has to be atomic.
  std::atomic<int> calls = 0;
  net::RaceDeps deps{.downloads = nullptr, .sleeper = std::make_shared<net::TimerSleeper>()};
  // The captures live in the function object held by deps.downloads, and deps stays in scope until
  // the future has been read.
  deps.downloads = std::make_shared<fakes::FnDownloads>([&rt, &calls](net::DownloadCall call) -> boost::asio::awaitable<FetchResult> {
    // The URL is copied into the job, which may still be running on the pool after the coroutine
    // that started it was cancelled.
    auto job = runtime::run_blocking(rt, [&calls, url = call.url]() -> FetchResult {
      ++calls;
      if (url == kUrl) return fail("http_503");
      return ok("с зеркала");
    });
    auto done = co_await std::move(job);
    // A job that failed to run is turned into a network error, so the race can treat it like any
    // other failed download.
    co_return done ? std::move(*done) : fail("network: " + done.error());
  });
  auto fetching = boost::asio::co_spawn(
      rt.executor(),
      net::fetch_subscription({.url = kUrl,
                               .mirrors = {"m1.example", "m2.example"},
                               .fallback_url = std::nullopt,
                               .routes = {{.label = std::nullopt, .proxy = std::monostate{}, .delay = 0ms}}},
                              deps),
      boost::asio::use_future);
  // Blocks the test's own thread; the race runs on the runtime's threads.
  const FetchResult r = fetching.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->notes.back(), "основной домен недоступен, использован резервный m1.example");
  // The 503 starts the first mirror at once and its quick answer ends the race, so the second
  // mirror must not be asked.
  EXPECT_EQ(calls.load(), 2);
  rt.join();  // the armed 1.5 s timers were cancelled with the race
}

}  // namespace
