/*
 * Runs real transfers against a local HTTPS server while the sampler's time comes from a clock the
 * test moves by hand. A typical test routes the targets, starts the sampler, then alternates
 * between waiting for network progress with `spin_until` and moving time with `advance`. The order
 * matters: a clock moved before a request or its bytes have arrived changes which time-out or tick
 * they fall into. The streams add to one shared byte counter, which tells a test that the bytes it
 * released have been counted.
 */
#include "desktop/measurements/download_sampler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/env_var.hpp"
#include "support/https_server.hpp"
#include "support/manual_loop.hpp"
#include "support/real_limit.hpp"
#include "support/silent_peer.hpp"
#include "support/socks5_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using speedtest::DownloadSample;
using test_support::HttpsServer;
using test_support::Pace;
using test_support::Route;

// The three sources' hosts, then the names the tests' own sources use.
const std::vector<std::string> kNames = {"speedtest.selectel.ru", "speed.cloudflare.com", "speed.hetzner.de",
                                         "speed.example"};
const std::string kFirst = "/100MB";
const std::string kSecond = "/__down?bytes=50000000";
const std::string kThird = "/100MB.bin";
// More bytes than the tests let out, so a paced body of this size does not end by itself during a
// test.
constexpr std::size_t kLarge = 1'000'000'000;

// A body that never gets a byte.
Route stalled() { return Route().paced(std::make_shared<Pace>(), kLarge); }

class DownloadSampler : public test_support::ManualLoopTest {
 protected:
  net::ClientEnv client_env() const {
    net::ClientEnv env{.resolve = {}, .connect_to = server.connect_to(), .ca_file = server.ca_file()};
    // Port 8443 is redirected under both spellings of the name, so it does not matter whether the
    // name's case is changed before the match.
    env.connect_to.push_back("speed.example:8443:127.0.0.1:" + std::to_string(server.port()));
    env.connect_to.push_back("Speed.Example:8443:127.0.0.1:" + std::to_string(server.port()));
    return env;
  }

  // The program's client, except that its connect may take as long as a busy machine needs: the
  // loopback server answers at once. The test of the connect time-out sets its own.
  net::Client direct_client() const {
    net::Client client = *measurements::speed_client(std::nullopt, client_env());
    client.connect_timeout = test_support::kRealLimit;
    return client;
  }

  measurements::SamplerEnv env() {
    return {.blocking = pool.get_executor(), .clock = clock, .sleep = sleeper.sleep(), .counter = counter};
  }

  // The result stays empty until the sampler has finished, so tests wait for `has_value()` before
  // they read the sample.
  std::shared_ptr<std::optional<DownloadSample>> start_sampler(std::vector<std::string> sources) {
    return start(measurements::download_speed(direct_client(), std::move(sources), env()));
  }

  // One tick at a time: lets `bytes` out, waits until the streams counted them, moves to the tick.
  void tick(Pace& pace, std::size_t bytes) {
    // The counter holds a running total, so `released` does too. The wait before `advance` ties
    // the bytes to their tick: without it, bytes still on their way could be counted after the
    // mark at 1.0 s and change the expected rate.
    released += bytes;
    if (bytes > 0) pace.release(bytes);
    spin_until([&] { return counter->load() == released; });
    advance(100ms);
  }

  // The targets asked, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }

  std::size_t asked_for(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
    return n;
  }

  // Declared before the server, which is given its path: the directory must exist first and go
  // after it.
  test_support::TempDir dir;
  HttpsServer server{dir.path(), kNames};
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t released = 0;
  // Last, so its threads are joined before what they use goes.
  asio::thread_pool pool{4};
};

// The request's outcome as one text: "status 200", or its error.
asio::awaitable<std::string> ask(net::Client client, std::string url, std::chrono::milliseconds limit,
                                 measurements::SamplerEnv env) {
  auto asking = measurements::download_request(std::move(client), std::move(url), limit, std::move(env));
  auto got = co_await std::move(asking);
  if (!got) co_return got.error();
  co_return "status " + std::to_string(got->response.head().status);
}

DownloadSample failed(std::string error) {
  return {.host = std::nullopt, .bps = std::nullopt, .bytes = 0, .error = std::move(error), .url = std::nullopt};
}

// A source answered but no body byte was counted. The rate is then missing rather than zero, while
// host and url still name the source.
DownloadSample no_data(const std::string& host, const std::string& url) {
  return {.host = host, .bps = std::nullopt, .bytes = 0, .error = "no_data", .url = url};
}

// Each case scripts the three sources' answers and the clock's movements, then checks the sample,
// the targets the search asked for and the time limits it slept on.
TEST_F(DownloadSampler, FindsTheFirstSourceThatAnswersInTime) {
  const std::vector<std::string> sources = measurements::download_sources();
  // Once the server has seen this many of the search's requests, the clock moves by `by`.
  struct Wait {
    std::size_t requests;
    std::chrono::milliseconds by;
  };
  struct Case {
    std::string_view name;
    std::function<Route()> first, second, third;
    std::vector<Wait> waits;
    std::vector<std::string> asked;                 // by the search
    // The limits fit 3,000 ms per source within 4,000 ms for the whole search. A first source
    // silent for 3,000 ms leaves 1,000 ms for the second; if that one is silent too, nothing is
    // left for the third. A 404 that comes at once uses no clock time, so the next source keeps
    // the full 3,000 ms.
    std::vector<std::chrono::milliseconds> limits;  // each source's, in order
    DownloadSample sample;
  };
  const auto not_found = [] { return Route(std::string(500'000, 'n'), 404); };
  const auto unavailable = [] { return Route("busy", 503); };
  const auto silent = [] { return Route().hang(); };
  const Case cases[] = {
      {"a 404 gives way to the next source, its body unread",
       not_found,
       stalled,
       stalled,
       {},
       {kFirst, kSecond},
       {3000ms, 3000ms},
       no_data("speed.cloudflare.com", sources[1])},
      {"all three fail: the last one's text",
       not_found,
       silent,
       unavailable,
       {{2, 3000ms}},
       {kFirst, kSecond, kThird},
       {3000ms, 3000ms, 1000ms},
       failed("http_503")},
      {"two silent sources use up the search; the third is not tried",
       silent,
       silent,
       stalled,
       {{1, 3000ms}, {2, 1000ms}},
       {kFirst, kSecond},
       {3000ms, 1000ms},
       failed("timeout")},
      {"after a silent source, the rest of the search",
       silent,
       not_found,
       stalled,
       {{1, 3000ms}},
       {kFirst, kSecond, kThird},
       {3000ms, 1000ms, 1000ms},
       no_data("speed.hetzner.de", sources[2])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route(kFirst, c.first());
    server.route(kSecond, c.second());
    server.route(kThird, c.third());
    const std::size_t requests_before = server.requests().size();
    const std::size_t sleeps_before = sleeper.asked().size();
    auto sample = start_sampler(sources);
    for (const Wait& w : c.waits) {
      // The clock waits for the request to reach the server. Moved earlier, it could time the
      // attempt out before the request was recorded.
      spin_until([&] { return server.requests().size() >= requests_before + w.requests; });
      advance(w.by);
    }
    if (c.sample.host) {
      // The search's requests and the second stream's own: the window has begun.
      spin_until([&] { return server.requests().size() == requests_before + c.asked.size() + 1; });
      // Goes through the window tick by tick, so that the sampler wakes from each of its sleeps in
      // turn.
      advance(measurements::kWindow, measurements::kTick);
    }
    spin_until([&] { return sample->has_value(); });
    EXPECT_EQ(**sample, c.sample);
    const auto all = asked();
    std::vector<std::string> search(all.begin() + static_cast<std::ptrdiff_t>(requests_before), all.end());
    // Keeps one entry more than expected. After a failed search it would expose a request too
    // many; after a successful one it is the second stream's request, removed on the next line.
    // The sleeps below are trimmed the same way.
    search.resize(std::min(search.size(), c.asked.size() + 1));
    if (c.sample.host) search.pop_back();  // the second stream's
    EXPECT_EQ(search, c.asked);
    const auto sleeps = sleeper.asked();
    std::vector<std::chrono::milliseconds> limits(sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before),
                                                  sleeps.end());
    limits.resize(std::min(limits.size(), c.limits.size() + 1));
    if (c.sample.host) limits.pop_back();  // the first tick
    EXPECT_EQ(limits, c.limits);
  }
}

TEST_F(DownloadSampler, NoSourceToTryIsATimeOut) {
  EXPECT_EQ(run(measurements::download_speed(direct_client(), {}, env())), failed("timeout"));
}

TEST_F(DownloadSampler, TheHostIsTheAnsweringSourcesLowerCasedWithoutPortAndItsUrlIsKept) {
  server.route("/x", stalled());
  auto sample = start_sampler({"https://Speed.Example:8443/x"});
  // Two requests mean both streams are open: the search's request goes on as the first stream, and
  // the second stream makes its own.
  spin_until([&] { return asked_for("/x") == 2; });
  advance(measurements::kWindow, measurements::kTick);
  spin_until([&] { return sample->has_value(); });
  EXPECT_EQ(**sample, no_data("speed.example", "https://Speed.Example:8443/x"));
}

// The rate runs from the mark at 1.0 s to the end, unless too little follows the mark; then the
// whole period counts. The sample's `bytes` is the full total either way.
TEST_F(DownloadSampler, MeasuresFromTheMarkWhenEnoughFollowsIt) {
  struct Case {
    std::string_view name;
    std::function<std::size_t(int tick)> bytes;  // released before tick 1..50
    DownloadSample sample;
  };
  const std::string url = measurements::download_sources()[0];
  // Evenly: 40 ticks of 125,000 put 5,000,000 bytes into the 4 s after the mark, and 5,000,000 * 8
  // / 4 = 10,000,000 bits per second. First second only: 5 ticks of 60,000 make 300,000 bytes, and
  // 300,000 * 8 / 5 = 480,000.
  const Case cases[] = {
      // 1,000,000 at the mark (1.0 s), 6,000,000 at the end (5.0 s).
      {"evenly",
       [](int t) -> std::size_t { return t <= 10 ? 100'000 : 125'000; },
       {.host = "speedtest.selectel.ru", .bps = 10'000'000, .bytes = 6'000'000, .error = std::nullopt, .url = url}},
      {"only within the first second: the whole period, every byte",
       [](int t) -> std::size_t { return t <= 5 ? 60'000 : 0; },
       {.host = "speedtest.selectel.ru", .bps = 480'000, .bytes = 300'000, .error = std::nullopt, .url = url}},
      {"nothing after the head", [](int) -> std::size_t { return 0; }, no_data("speedtest.selectel.ru", url)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pace = std::make_shared<Pace>();
    server.route(kFirst, Route().paced(pace, kLarge));
    // The counter object is the same in each case, but the sampler is expected to start it from
    // zero again.
    released = 0;
    const std::size_t before = asked_for(kFirst);
    auto sample = start_sampler({url});
    spin_until([&] { return asked_for(kFirst) == before + 2; });
    for (int t = 1; t <= 50; ++t) tick(*pace, c.bytes(t));
    spin_until([&] { return sample->has_value(); });
    EXPECT_EQ(**sample, c.sample);
  }
}

TEST_F(DownloadSampler, ABodyThatEndsIsAskedForAgainAndCountingGoesOn) {
  auto pace = std::make_shared<Pace>();
  // Both streams draw on this one pace. If they stopped at the end of their bodies, only 500,000
  // bytes could ever be counted and the wait inside `tick` would not end.
  server.route(kFirst, Route().paced(pace, 250'000));
  const std::string url = measurements::download_sources()[0];
  auto sample = start_sampler({url});
  spin_until([&] { return asked_for(kFirst) == 2; });
  // The 4 s after the mark carry 4,000,000 bytes: 4,000,000 * 8 / 4 = 8,000,000 bits per second.
  for (int t = 1; t <= 50; ++t) tick(*pace, 100'000);
  spin_until([&] { return sample->has_value(); });
  EXPECT_EQ(
      **sample,
      (DownloadSample{
          .host = "speedtest.selectel.ru", .bps = 8'000'000, .bytes = 5'000'000, .error = std::nullopt, .url = url}));
  // 5,000,000 bytes in bodies of 250,000: both streams asked again and again.
  EXPECT_GE(asked_for(kFirst), 20u);
}

TEST_F(DownloadSampler, AStreamThatFailsEndsQuietlyAndItsBytesStay) {
  auto pace = std::make_shared<Pace>();
  auto short_pace = std::make_shared<Pace>();
  short_pace->release(200'000);
  // One-time routes are used up in order: the search's request takes this one and goes on as the
  // first stream, and the second stream gets the next.
  server.route_once(kFirst, Route().paced(pace, kLarge));
  // The second stream's body breaks off after 200,000 bytes; any later request fails.
  server.route_once(kFirst, Route().paced(short_pace, kLarge).cut_after(200'000, Route::Cut::close));
  server.route(kFirst, Route("busy", 503));
  const std::string url = measurements::download_sources()[0];
  auto sample = start_sampler({url});
  // `tick` waits for an exact total, so the 200,000 bytes already let out must be part of it.
  released = 200'000;
  spin_until([&] { return counter->load() == released; });
  // The first stream alone carries these bytes. The 200,000 were counted before the mark, so they
  // raise the total but not the rate: 4,000,000 * 8 / 4 = 8,000,000.
  for (int t = 1; t <= 50; ++t) tick(*pace, 100'000);
  spin_until([&] { return sample->has_value(); });
  // 1,200,000 at the mark, 5,200,000 at the end.
  EXPECT_EQ(
      **sample,
      (DownloadSample{
          .host = "speedtest.selectel.ru", .bps = 8'000'000, .bytes = 5'200'000, .error = std::nullopt, .url = url}));
  EXPECT_EQ(asked_for(kFirst), 2u);
}

TEST_F(DownloadSampler, StopsAtTheFirstTickPastTheByteCap) {
  // Plain HTTP: the bytes are what matters here, not the TLS. 1,000,000 bytes by the mark, then
  // the cap passed by one byte before the next tick: 0.1 s after the mark is too little to measure
  // from it, so the whole 1.1 s counts.
  auto pace = std::make_shared<Pace>();
  server.route("/cap", Route().paced(pace, kLarge));
  const std::int64_t began = clock->monotonic_ms();
  auto sample = start_sampler({"http://speed.example/cap"});
  spin_until([&] { return asked_for("/cap") == 2; });
  for (int t = 1; t <= 10; ++t) tick(*pace, 100'000);
  tick(*pace, measurements::kByteCap + 1 - 1'000'000);
  spin_until([&] { return sample->has_value(); });
  EXPECT_EQ(**sample, (DownloadSample{.host = "speed.example",
                                      .bps = 1'525'201'454,
                                      .bytes = measurements::kByteCap + 1,
                                      .error = std::nullopt,
                                      .url = "http://speed.example/cap"}));
  // Eleven ticks and no more.
  EXPECT_EQ(clock->monotonic_ms() - began, 1100);
  // The sampler has no sleep pending, so it is not waiting out the rest of its window.
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

// `count_chunk` adds a chunk to the total and says whether the stream should go on. Reaching the
// cap exactly still lets it go on; a chunk that crosses the cap is added whole and ends the
// stream; a total already past it stays unchanged, so the other stream adds nothing more.
TEST_F(DownloadSampler, CountingStopsPastTheCap) {
  struct Case {
    std::string_view name;
    std::uint64_t before, chunk;
    bool goes_on;
    std::uint64_t after;
  };
  constexpr std::uint64_t cap = measurements::kByteCap;
  const Case cases[] = {
      {"well below", 0, 10, true, 10},
      {"up to the cap", cap - 10, 10, true, cap},
      {"the chunk that crosses it counts", cap - 10, 11, false, cap + 1},
      {"nothing once past it", cap + 1, 5, false, cap + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> counted{c.before};
    EXPECT_EQ(measurements::count_chunk(counted, c.chunk), c.goes_on);
    EXPECT_EQ(counted.load(), c.after);
  }
}

TEST_F(DownloadSampler, DroppingTheSamplerClosesBothTransfers) {
  server.route(kFirst, stalled());
  asio::cancellation_signal drop;
  auto ended = std::make_shared<bool>(false);
  // Spawned by hand because the completion handler has to carry the cancellation slot. The handler
  // shares ownership of the flag it sets.
  asio::co_spawn(
      io, measurements::download_speed(direct_client(), {measurements::download_sources()[0]}, env()),
      asio::bind_cancellation_slot(drop.slot(), [ended](std::exception_ptr, DownloadSample) { *ended = true; }));
  spin_until([&] { return asked_for(kFirst) == 2 && sleeper.sleeping() > 0; });
  drop.emit(asio::cancellation_type::terminal);
  // The end of the coroutine is not enough: the server must also have seen both paced bodies
  // abandoned.
  spin_until([&] { return *ended && server.paced_left() == 2; });
}

// Compares the error text of single requests. The 2,000 ms limit runs on the manual clock and the
// client's connect time-out on real time, so each can be provoked without the other: where `wait`
// is empty, the limit cannot run out.
TEST_F(DownloadSampler, RequestFailuresAreNamed) {
  struct Case {
    std::string_view name;
    std::string url;
    std::function<void(net::Client&)> client;
    std::optional<std::chrono::milliseconds> wait;  // the clock moves by it
    std::string error;
  };
  test_support::SilentPeer silent;
  server.route("/missing", Route("no", 404));
  server.route("/hang", Route().hang());
  const Case cases[] = {
      {"a status outside 2xx", "https://speed.example/missing", [](net::Client&) {}, std::nullopt, "http_404"},
      {"a refused connection", "http://127.0.0.1:1/", [](net::Client&) {}, std::nullopt, "network"},
      {"the client's connect time-out", "https://speed.example:9443/",
       [&](net::Client& c) {
         c.connect_timeout = 200ms;
         c.env.connect_to.push_back("speed.example:9443:127.0.0.1:" + std::to_string(silent.port()));
       },
       std::nullopt, "timeout"},
      {"no head within the limit", "https://speed.example/hang", [](net::Client&) {}, 2000ms, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Client client = direct_client();
    c.client(client);
    auto got = start(ask(client, c.url, 2000ms, env()));
    if (c.wait) advance(*c.wait);
    spin_until([&] { return got->has_value(); });
    EXPECT_EQ(**got, c.error);
  }
}

TEST_F(DownloadSampler, AsksWithoutCacheAndOurAgentDirectlyWhateverTheEnvironmentSays) {
  // Both variables name a proxy on a port where connections are refused. If the client followed
  // either, the request would fail instead of giving status 200.
  test_support::EnvVar https_proxy("https_proxy", "http://127.0.0.1:1");
  test_support::EnvVar all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  server.route("/ok", Route("body"));
  EXPECT_EQ(run(ask(direct_client(), "https://speed.example/ok", 3000ms, env())), "status 200");
  const auto request = server.requests().back();
  EXPECT_EQ(request.header("cache-control"), "no-cache");
  EXPECT_EQ(request.header("user-agent"), std::string(net::kUserAgent));
}

TEST_F(DownloadSampler, GoesThroughTheEnginesInbound) {
  struct Case {
    std::string_view name;
    std::optional<test_support::Socks5Server::Credentials> credentials;
  };
  const Case cases[] = {{"without a password", std::nullopt}, {"with user and password", {{"ab12", "cd34"}}}};
  server.route("/ok", Route("body"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new SOCKS server for each case keeps its list of targets to one request. The client itself
    // gets no redirects, so it is this server that leads the name to the test server.
    test_support::Socks5Server socks(c.credentials, server.socks_targets());
    auto client =
        measurements::speed_client(net::LocalProxy{.auth = c.credentials, .socks_port = socks.port()},
                                   net::ClientEnv{.resolve = {}, .connect_to = {}, .ca_file = server.ca_file()});
    ASSERT_TRUE(client);
    client->connect_timeout = test_support::kRealLimit;
    EXPECT_EQ(run(ask(*client, "https://speed.example/ok", 3000ms, env())), "status 200");
    // The proxy is asked for the name and not for an address, so the client left the resolving to
    // it.
    EXPECT_EQ(socks.targets_asked(), std::vector<std::string>{"speed.example:443"});
  }
}

TEST_F(DownloadSampler, AProxyTheBuilderRefusesIsNamed) {
  // The user name contains ':', '@' and '/', which separate the parts of a proxy URL; the builder
  // must answer with an error instead of a client.
  const auto client = measurements::speed_client(
      net::LocalProxy{.auth = std::pair<std::string, std::string>("u:p@127.0.0.1:99999/", "x"), .socks_port = 1});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "proxy");
}

}  // namespace
