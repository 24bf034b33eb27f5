/*
 * Tests the delay probe that requests a URL through a local SOCKS proxy, and the helper that joins
 * A and AAAA lookups. The rules of the modes are checked with scripted request times and no
 * network; later tests go through real servers on the loopback, with the environment that the
 * program itself builds. A probe is a coroutine whose blocking requests run on the pool given in
 * ProbeEnv, so a missing pool, the runtime's end and a cancellation in mid-request have tests of
 * their own.
 */
#include "desktop/net/tunnel_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/runtime/runtime.hpp"
#include "fakes/net_fakes.hpp"
#include "support/run_task.hpp"
#include "tests/support/dns_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/keepalive_server.hpp"
#include "tests/support/real_limit.hpp"
#include "tests/support/silent_peer.hpp"
#include "tests/support/socks5_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::DnsAnswer;
using test_support::ScriptedDnsServer;

ip::Address addr(std::string_view text) { return *ip::parse_address(text); }

// Runs one probe to its end and returns the outcome. The starting value matches no outcome
// expected below, so a probe that never gave a result would show up in the comparison.
net::ProbeOutcome probe(net::ProbeRequest request, net::ProbeEnv env) {
  net::ProbeOutcome out{true, 999999};
  // The coroutine reaches its captures through the closure, which is a temporary and lives until
  // the end of this full expression. The task therefore has to finish inside run_task; a coroutine
  // that ran on after it would use a dead closure.
  test_support::run_task([&]() -> boost::asio::awaitable<void> {
    auto probing = net::proxied_probe(std::move(request), std::move(env));
    out = co_await std::move(probing);
  }());
  return out;
}

// Answers the scripted outcomes in order and notes what client each request came on.
struct ScriptedRequests {
  struct Seen {
    // Kept to compare identities, never followed: the client may be gone when the test looks.
    const net::Client* client;
    bool fresh;
    bool pooled;
    bool proxied;
    bool has_connect_timeout;
  };
  std::deque<std::optional<std::uint32_t>> outcomes;
  std::vector<Seen> seen;
  std::mutex mutex;

  // The returned object points back at this struct, which has to stay where it is until the probe
  // has ended.
  std::shared_ptr<const net::TimedRequests> fn() {
    return std::make_shared<fakes::FnTimedRequests>(
        [this](const net::Client& c, const std::string&, bool) -> std::optional<std::uint32_t> {
          // Requests arrive on a pool thread, not on the thread of the test. The tests read seen
          // without the lock, but only after the probe has ended.
          std::lock_guard lock(mutex);
          seen.push_back(
              {&c, c.fresh_connections, c.connections != nullptr, c.proxy.has_value(), c.connect_timeout.has_value()});
          // A request beyond the script fails, and seen already counts it, so an extra request
          // cannot go unnoticed.
          if (outcomes.empty()) return std::nullopt;
          auto next = outcomes.front();
          outcomes.pop_front();
          return next;
        });
  }
};

const net::LocalProxy kProxy{.auth = std::nullopt, .socks_port = 10808};
// "#" ends the URL's authority early: the proxy URL no longer parses, so no client is built.
const net::LocalProxy kBrokenProxy{.auth = std::pair<std::string, std::string>("u", "p#x"), .socks_port = 10808};

TEST(ProxiedProbe, ModesCombineTheirRequests) {
  using net::ProbeMode;
  const std::optional<std::uint32_t> fail;
  struct Case {
    std::string_view name;
    ProbeMode mode;
    std::optional<net::LocalProxy> proxy;
    std::vector<std::optional<std::uint32_t>> outcomes;
    net::ProbeOutcome expected;
    std::size_t requests;
  };
  // double_ sends its second request even if the first failed and keeps the smaller of the times
  // it got, so 120 and 80 give 80. warm prefers the second time, 30 after 120, and falls back on
  // the first; a failed first request ends it. A failure has the time 0. Without a proxy only warm
  // goes on, over a direct connection, while a proxy that cannot be used fails in each mode.
  const Case cases[] = {
      {"single works", ProbeMode::single, kProxy, {50}, {true, 50}, 1},
      {"single fails", ProbeMode::single, kProxy, {fail}, {false, 0}, 1},
      {"double, both work: the smaller", ProbeMode::double_, kProxy, {120, 80}, {true, 80}, 2},
      {"double, second fails", ProbeMode::double_, kProxy, {120, fail}, {true, 120}, 2},
      {"double, first fails", ProbeMode::double_, kProxy, {fail, 80}, {true, 80}, 2},
      {"double, both fail", ProbeMode::double_, kProxy, {fail, fail}, {false, 0}, 2},
      {"warm: the second, kept-alive time", ProbeMode::warm, kProxy, {120, 30}, {true, 30}, 2},
      {"warm, second fails: the first", ProbeMode::warm, kProxy, {120, fail}, {true, 120}, 2},
      {"warm, first fails: no second request", ProbeMode::warm, kProxy, {fail, 30}, {false, 0}, 1},
      {"no proxy: no proxied client", ProbeMode::single, std::nullopt, {50}, {false, 0}, 0},
      {"no proxy, double", ProbeMode::double_, std::nullopt, {50, 50}, {false, 0}, 0},
      {"warm without a proxy goes direct", ProbeMode::warm, std::nullopt, {40, 20}, {true, 20}, 2},
      {"unbuildable client, single", ProbeMode::single, kBrokenProxy, {50}, {false, 0}, 0},
      {"unbuildable client, double", ProbeMode::double_, kBrokenProxy, {50, 50}, {false, 0}, 0},
      {"unbuildable client, warm", ProbeMode::warm, kBrokenProxy, {50, 50}, {false, 0}, 0},
  };
  boost::asio::thread_pool pool{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequests script;
    script.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    net::ProbeEnv env;
    env.blocking = pool.get_executor();
    env.timed = script.fn();
    const auto result = probe(
        {.timeout = 5s, .proxy = c.proxy, .url = "http://h.example/generate_204", .head = false, .mode = c.mode}, env);
    EXPECT_EQ(result, c.expected);
    // Rows with no request leave the loop below without work, so this count is their check that
    // nothing was sent.
    ASSERT_EQ(script.seen.size(), c.requests);
    for (const auto& seen : script.seen) {
      if (c.mode == ProbeMode::warm) {
        // One client that honours the time-out, used for both requests.
        EXPECT_EQ(seen.client, script.seen.front().client);
        EXPECT_TRUE(seen.has_connect_timeout);
        EXPECT_FALSE(seen.fresh);
        EXPECT_TRUE(seen.pooled);
      } else {
        // Single and double measure a new connection each time, so their client may not keep any,
        // and it has to go through the proxy.
        EXPECT_TRUE(seen.fresh);
        EXPECT_FALSE(seen.pooled);
        EXPECT_TRUE(seen.proxied);
        EXPECT_FALSE(seen.has_connect_timeout);
      }
    }
  }
}

TEST(ProxiedProbe, WithoutAPoolFailsRatherThanStartAThread) {
  ScriptedRequests script;
  // blocking stays unset here, so the probe has no pool to run its request on.
  net::ProbeEnv env;
  env.timed = script.fn();
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io, net::proxied_probe({.timeout = 5s, .proxy = kProxy, .url = "http://h.example/", .head = false}, env),
      boost::asio::use_future);
  io.run();
  EXPECT_THROW(future.get(), std::invalid_argument);
  EXPECT_TRUE(script.seen.empty());
}

// The probes run on the runtime's blocking pool: the runtime's end waits for one in flight, so no
// probe outlives it.
TEST(ProxiedProbe, TheRuntimesEndWaitsForAProbeInFlight) {
  std::atomic<bool> started{false};
  std::atomic<bool> on_pool{false};
  std::atomic<bool> finished{false};
  // Held in an optional so that the test can end the runtime at a chosen point, while the flags,
  // declared before it, are still there for the request to set.
  std::optional<runtime::Runtime> rt(std::in_place, 1, 1);
  net::ProbeEnv env = net::program_probe_env(
      std::make_shared<net::ClockOffsets>(std::make_shared<platform::SystemClock>()), rt->blocking_executor());
  // The request holds its thread until the program ends, as a download watching the exit does.
  env.timed = std::make_shared<fakes::FnTimedRequests>(
      [&, exit = rt->exit_token(), pool = rt->blocking_executor()](const net::Client&, const std::string&,
                                                                   bool) -> std::optional<std::uint32_t> {
        // The executor is type-erased, and target gets back the concrete thread pool executor,
        // which can tell whether the current thread is one of its own.
        on_pool = pool.target<boost::asio::thread_pool::executor_type>()->running_in_this_thread();
        started = true;
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // The predicate is false for good and nobody notifies, so only a stop request on exit ends
        // this wait. finished therefore turns true only after the runtime's end has begun.
        woken.wait(lock, exit, [] { return false; });
        finished = true;
        return std::nullopt;
      });
  // env is passed as a parameter, which the coroutine keeps in its own frame. A capture would live
  // in the closure, a temporary that can be gone while the coroutine still runs.
  rt->spawn([](net::ProbeEnv env) -> boost::asio::awaitable<void> {
    auto probing =
        net::proxied_probe({.timeout = 5s, .proxy = kProxy, .url = "http://h.example/", .head = false}, std::move(env));
    (void)co_await std::move(probing);
  }(env));
  // Without this wait the runtime could end before the request had started, and the test would
  // show nothing.
  ASSERT_TRUE(test_support::eventually([&] { return started.load(); }));
  rt.reset();
  EXPECT_TRUE(on_pool.load());
  EXPECT_TRUE(finished.load());
}

// A cancelled probe ends its request: the proxy that never answers sees the connection closed,
// long before the request's own time-out.
TEST(ProxiedProbe, ACancelledProbeClosesItsConnection) {
  test_support::SilentPeer proxy;
  boost::asio::thread_pool pool{1};
  net::ProbeEnv env = net::program_probe_env(
      std::make_shared<net::ClockOffsets>(std::make_shared<platform::SystemClock>()), pool.get_executor());
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  auto future = boost::asio::co_spawn(
      io,
      net::proxied_probe({.timeout = 600s,
                          .proxy = net::LocalProxy{.auth = std::nullopt, .socks_port = proxy.port()},
                          .url = "http://h.example/generate_204",
                          .head = false},
                         env),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  ASSERT_TRUE(test_support::eventually([&] { return proxy.accepted() == 1; }));
  // A cancellation_signal may not be emitted while another thread uses its slot, so the emit is
  // posted to the one thread that runs the coroutine.
  boost::asio::post(io, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_TRUE(test_support::eventually([&] { return proxy.ended() == 1; }));
  // The probe answers once its request has ended; a failure either way.
  try {
    EXPECT_FALSE(future.get().ok);
  } catch (const boost::system::system_error&) {}
  // The guard has to go first, or run would never return and join would hang.
  guard.reset();
  runner.join();
}

// Sets up the path of a real probe: the client on pool, the SOCKS server, which maps the target
// names, and the HTTPS server behind it. The order of the members matters, as https needs the
// directory and socks needs the targets of https. They are destroyed in reverse, so the pool ends
// before the servers its requests talk to.
class ProbeThroughSocks : public ::testing::Test {
 protected:
  net::ProbeEnv env() {
    net::ProbeEnv e = net::program_probe_env(offsets, pool.get_executor());
    e.http.ca_file = https.ca_file();
    return e;
  }
  // Every answer here comes at once: the probe may wait for it as long as a test waits for anything.
  net::ProbeRequest request(std::string path, net::ProbeMode mode,
                            std::chrono::milliseconds timeout = test_support::kRealLimit) {
    return {.timeout = timeout,
            .proxy = net::LocalProxy{.auth = std::nullopt, .socks_port = socks.port()},
            .url = "https://h.example" + path,
            .head = false,
            .mode = mode};
  }

  test_support::TempDir dir;
  test_support::HttpsServer https{dir.path()};
  test_support::Socks5Server socks{std::nullopt, https.socks_targets()};
  boost::asio::thread_pool pool{2};
  // Sun, 06 Nov 1994 08:49:37 GMT and a half, 3 s ahead of the servers that send that date.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(784111780500);
  std::shared_ptr<net::ClockOffsets> offsets = std::make_shared<net::ClockOffsets>(clock);
};

// The program's probe teaches the clock offset from the answer through the tunnel.
TEST_F(ProbeThroughSocks, TheAnswersDateIsNoted) {
  https.route("/dated", test_support::Route("no", 404).header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_TRUE(probe(request("/dated", net::ProbeMode::single), env()).ok);
  // The clock stands 3500 ms past the Date, which has whole seconds only; the offset is noted as
  // 3000, positive because the local clock is ahead.
  EXPECT_EQ(offsets->recent(), 3000);
}

TEST_F(ProbeThroughSocks, AnyAnswerIsADelay) {
  https.route("/missing-page", test_support::Route("no", 404));
  for (const auto mode : {net::ProbeMode::single, net::ProbeMode::double_, net::ProbeMode::warm}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto result = probe(request("/missing-page", mode), env());
    EXPECT_TRUE(result.ok);
    // Even an answer from the same machine counts as at least 1 ms, which keeps it apart from the
    // 0 of a failure.
    EXPECT_GE(result.ms, 1u);
  }
  // One request for single and two each for double and warm.
  EXPECT_EQ(https.requests().size(), 5u);
}

// The first request fails at once (no time-out to race on a busy machine), and no second follows.
TEST_F(ProbeThroughSocks, WarmModeStopsAfterAFailedFirstRequest) {
  https.route("/reset", test_support::Route().reset());
  const auto result = probe(request("/reset", net::ProbeMode::warm), env());
  EXPECT_EQ(result, (net::ProbeOutcome{false, 0}));
  EXPECT_EQ(https.requests().size(), 1u);
}

// Against a server that keeps connections alive: only warm mode sends its second request over
// the first one's connection, and no mode leaves a connection open once the probe is over.
TEST(ProbeConnections, OnlyWarmModeReusesTheConnection) {
  using net::ProbeMode;
  struct Case {
    std::string_view name;
    ProbeMode mode;
    bool proxied;
    bool head;
    int connections;
    int requests;
  };
  const Case cases[] = {
      {"single", ProbeMode::single, true, false, 1, 1},
      {"double: a connection each", ProbeMode::double_, true, false, 2, 2},
      {"warm through the proxy: one for both", ProbeMode::warm, true, false, 1, 2},
      {"warm, HEAD", ProbeMode::warm, true, true, 1, 2},
      {"warm direct: one for both", ProbeMode::warm, false, false, 1, 2},
  };
  boost::asio::thread_pool pool{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::KeepAliveServer server;
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    // The proxy maps the name to the server's loopback port, so h.example needs no DNS entry.
    test_support::Socks5Server socks{std::nullopt, {{"h.example:80", target}}};
    net::ProbeEnv env = net::program_probe_env(
        std::make_shared<net::ClockOffsets>(std::make_shared<platform::SystemClock>()), pool.get_executor());
    std::optional<net::LocalProxy> proxy;
    // The direct row reaches the same server through connect_to, an entry of the form
    // host:port:host:port, so the URL stays the same with and without a proxy.
    if (c.proxied)
      proxy = net::LocalProxy{.auth = std::nullopt, .socks_port = socks.port()};
    else
      env.http.connect_to = {"h.example:80:" + target};
    const auto result = probe({.timeout = test_support::kRealLimit,
                               .proxy = proxy,
                               .url = "http://h.example/generate_204",
                               .head = c.head,
                               .mode = c.mode},
                              env);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(server.connections(), c.connections);
    // The proxy sees one dialog per connection, not per request: warm gives 1 for its two
    // requests, double gives 2.
    EXPECT_EQ(socks.received().size(), c.proxied ? static_cast<std::size_t>(c.connections) : 0u);
    // The server notices a close a little after the client makes it, hence the wait.
    EXPECT_TRUE(server.wait_all_closed(test_support::kRealLimit)) << server.open() << " still open";
  }
}

std::vector<ip::Address> join(dns::DnsServer server, std::string name, bool with_v6, std::chrono::milliseconds t) {
  std::vector<ip::Address> out;
  test_support::run_task([&]() -> boost::asio::awaitable<void> {
    auto joining = net::join_dns_lookups(std::move(server), std::move(name), with_v6, t, net::DnsEnv{});
    out = co_await std::move(joining);
  }());
  return out;
}

TEST(JoinDnsLookups, AddressesBeforeV6AndNoAaaaUnlessAsked) {
  ScriptedDnsServer server;
  // The A answer comes last, yet its addresses come first.
  DnsAnswer slow_a = DnsAnswer::of({"192.0.2.1", "192.0.2.2"});
  slow_a.delay = 150ms;
  server.answer("both.example", net::kDnsTypeA, slow_a);
  server.answer("both.example", net::kDnsTypeAaaa, DnsAnswer::of({"2001:db8::1"}));
  server.answer("v4.example", net::kDnsTypeA, DnsAnswer::of({"192.0.2.3"}));
  // This question never gets an answer, so its lookup has to end by time-out, and the A address
  // still has to come through.
  server.answer("v4.example", net::kDnsTypeAaaa, DnsAnswer::never());
  server.answer("v6.example", net::kDnsTypeAaaa, DnsAnswer::of({"2001:db8::6"}));
  const dns::DnsServer upstream{"127.0.0.1", "", server.port(), dns::DnsKind::udp};
  struct Case {
    std::string_view name;
    std::string host;
    bool with_v6;
    std::vector<std::string_view> expected;
    // The DNS record types: 1 is A, 28 is AAAA.
    std::vector<std::uint16_t> types_asked;
  };
  const Case cases[] = {
      {"A then AAAA", "both.example", true, {"192.0.2.1", "192.0.2.2", "2001:db8::1"}, {1, 28}},
      {"without v6 no AAAA question", "both.example", false, {"192.0.2.1", "192.0.2.2"}, {1}},
      {"a silent AAAA adds nothing", "v4.example", true, {"192.0.2.3"}, {1, 28}},
      {"a failed A adds nothing", "v6.example", true, {"2001:db8::6"}, {1, 28}},
  };
  // The server keeps its questions over the whole test; before marks where those of the current
  // row begin.
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ip::Address> expected;
    for (auto text : c.expected) expected.push_back(addr(text));
    EXPECT_EQ(join(upstream, c.host, c.with_v6, 2s), expected);
    const auto questions = server.questions();
    std::vector<std::uint16_t> types;
    for (std::size_t i = before; i < questions.size(); ++i) types.push_back(questions[i].type);
    // The two questions may arrive in either order, so the types are sorted before the comparison.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, c.types_asked);
    before = questions.size();
  }
}

TEST(JoinDnsLookups, ServesAsTheEngineStartsLookup) {
  ScriptedDnsServer server;
  server.answer("srv.example", net::kDnsTypeA, DnsAnswer::of({"192.0.2.7"}));
  net::DnsEnv env;
  env.destinations.loopback_only = true;
  env.destinations.map["77.88.8.8:53"] = {addr("127.0.0.1"), server.port()};
  const net::DnsLookup lookup = net::dns_lookup(env);
  std::vector<ip::Address> out;
  test_support::run_task([&]() -> boost::asio::awaitable<void> {
    auto looking = lookup({"77.88.8.8", "", 53, dns::DnsKind::udp}, "srv.example", false, test_support::kRealLimit);
    out = co_await std::move(looking);
  }());
  EXPECT_EQ(out, std::vector<ip::Address>{addr("192.0.2.7")});
}

}  // namespace
