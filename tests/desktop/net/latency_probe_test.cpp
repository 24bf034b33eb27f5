#include "desktop/net/latency_probe.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/net/net_sockets.hpp"
#include "desktop/runtime/panic.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "fakes/recording_icmp.hpp"
#include "fakes/scripted_resolver.hpp"
#include "support/dns_server.hpp"
#include "support/endless_sleep.hpp"
#include "support/eventually.hpp"
#include "support/manual_sleeper.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::DnsAnswer;

// The parse result is dereferenced unchecked, so pass only valid address literals.
ip::Address addr(std::string_view text) { return *ip::parse_address(text); }
ip::SocketAddress at(std::string_view text, std::uint16_t port) { return {addr(text), port}; }

// The probes' world on loopback: scripted resolver and echoes, dials kept on the machine.
struct World {
  explicit World(runtime::Runtime& rt) {
    // env keeps a plain pointer, so the runtime must outlive the World; the tests declare it
    // first.
    env.rt = &rt;
    env.icmp = icmp;
    env.resolver = resolver;
    env.dns.blocking = rt.blocking_executor();
    env.dns.destinations.loopback_only = true;
    env.sleep = runtime::timer_sleep;
  }
  // The default initialisers run before the constructor's body, so env shares these same two
  // fakes. What a test scripts or reads here is what the probe uses.
  std::shared_ptr<fakes::RecordingIcmp> icmp = std::make_shared<fakes::RecordingIcmp>();
  std::shared_ptr<fakes::ScriptedResolver> resolver = std::make_shared<fakes::ScriptedResolver>();
  net::LatencyEnv env;
};

std::shared_ptr<const dns::DnsServer> udp_server(const test_support::ScriptedDnsServer& server) {
  return std::make_shared<const dns::DnsServer>(dns::DnsServer{"127.0.0.1", "", server.port(), dns::DnsKind::udp});
}

net::LatencyProbe probe(std::string host, std::uint16_t port, bool icmp, std::chrono::milliseconds timeout,
                        std::shared_ptr<runtime::AsyncPermits> permits = nullptr) {
  // Without a given pool each probe gets a full one of its own and never waits for a permit. Pass
  // one pool to several probes to make them compete.
  if (!permits) permits = std::make_shared<runtime::AsyncPermits>(net::kLatencyProbePermits);
  return {"loc", std::move(host), port, icmp, timeout, nullptr, std::move(permits)};
}

TEST(ResolveProbeTarget, LiteralsThenTheDirectServerThenTheSystem) {
  runtime::Runtime rt(1, 2);
  using SystemAnswer = fakes::ScriptedResolver::Answer;
  struct Case {
    std::string_view name;
    std::string host;
    std::vector<std::string> a, aaaa;  // the DNS server's answers; none: name error
    // Without a value the resolver is left unscripted, which suits the cases where the direct
    // server already gives an address.
    std::optional<SystemAnswer> system;
    bool with_dns;
    std::optional<ip::SocketAddress> expected;
    // A name costs two questions, A and AAAA, even when the A answer alone would decide; a literal
    // costs none.
    std::size_t dns_questions;
    bool system_asked;
  };
  // IPv6 comes first on purpose: code that simply took the first entry would return 2001:db8::3
  // instead of 192.0.2.3.
  const std::vector<ip::SocketAddress> v6_then_v4{at("2001:db8::3", 443), at("192.0.2.3", 443)};
  // The literal cases also script a server and a system answer that differ from the literal, so
  // asking either one would show in the result or in the counts.
  const Case cases[] = {
      {"IPv4 literal", "127.0.0.1", {"192.0.2.1"}, {}, v6_then_v4, true, at("127.0.0.1", 443), 0, false},
      {"IPv6 literal", "::1", {"192.0.2.1"}, {}, v6_then_v4, true, at("::1", 443), 0, false},
      {"AAAA only", "srv.example", {}, {"2001:db8::1"}, std::nullopt, true, at("2001:db8::1", 443), 2, false},
      {"A and AAAA: the IPv4 one",
       "srv.example",
       {"192.0.2.1"},
       {"2001:db8::1"},
       std::nullopt,
       true,
       at("192.0.2.1", 443),
       2,
       false},
      {"server knows nothing: the system's first IPv4",
       "srv.example",
       {},
       {},
       v6_then_v4,
       true,
       at("192.0.2.3", 443),
       2,
       true},
      {"system with IPv6 only",
       "srv.example",
       {},
       {},
       std::vector<ip::SocketAddress>{at("2001:db8::4", 443)},
       true,
       at("2001:db8::4", 443),
       2,
       true},
      {"no direct server: the system alone",
       "srv.example",
       {"192.0.2.1"},
       {},
       v6_then_v4,
       false,
       at("192.0.2.3", 443),
       0,
       true},
      {"nothing anywhere",
       "srv.example",
       {},
       {},
       std::unexpected(std::string("Name or service not known")),
       true,
       std::nullopt,
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScriptedDnsServer server;
    // 1 and 28 are the DNS record types A and AAAA. A type left unscripted is answered with a name
    // error.
    if (!c.a.empty()) server.answer("srv.example", 1, DnsAnswer::of(c.a));
    if (!c.aaaa.empty()) server.answer("srv.example", 28, DnsAnswer::of(c.aaaa));
    World world(rt);
    world.env.sleep = test_support::endless_sleep;  // the system's answer comes at once
    if (c.system) world.resolver->answer(c.host, *c.system);
    const auto got =
        test_support::run_task(net::resolve_probe_target(c.host, 443, 3000ms, c.with_dns ? udp_server(server) : nullptr, world.env));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(server.questions().size(), c.dns_questions);
    EXPECT_EQ(world.resolver->questions().size(), c.system_asked ? 1u : 0u);
  }
}

TEST(ResolveProbeTarget, ASilentServerHandsOverToTheSystemWithTheFullTimeOut) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds timeout;
    // The smaller of the time-out and 2 s: 5000 ms gives 2000 ms, 1500 ms stays 1500 ms.
    std::chrono::milliseconds server_limit;
  };
  const Case cases[] = {
      {"server capped at 2 s", 5000ms, 2000ms},
      {"a shorter time-out caps the server", 1500ms, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScriptedDnsServer server;
    // Both record types stay unanswered, so only the server's limit can end this stage.
    server.answer("srv.example", 1, DnsAnswer::never());
    server.answer("srv.example", 28, DnsAnswer::never());
    auto clock = std::make_shared<platform::ManualClock>();
    test_support::ManualSleeper sleeper(clock);
    asio::io_context io;
    runtime::Runtime rt(1, 2);
    World world(rt);
    world.env.sleep = sleeper.sleep();
    world.resolver->answer("srv.example", std::vector<ip::SocketAddress>{at("127.0.0.1", 80)});
    auto future = asio::co_spawn(
        io, net::resolve_probe_target("srv.example", 80, c.timeout, udp_server(server), world.env), asio::use_future);
    // poll() runs what is ready without blocking. An io_context that runs out of work stops, and a
    // later poll() or run() would return at once, hence the restart() after each round.
    auto poll = [&] {
      io.poll();
      io.restart();
    };
    // Stops 100 ms short of the limit, at 1900 ms for the first case, to show that the system is
    // not asked early. The next step reaches the limit exactly.
    sleeper.advance(c.server_limit - 100ms, poll);
    EXPECT_TRUE(world.resolver->questions().empty());
    sleeper.advance(100ms, poll);
    // The manual clock stands still from here on. The wait is in real time and keeps polling io,
    // since the coroutine advances only when this thread runs it.
    ASSERT_TRUE(test_support::eventually([&] {
      poll();
      return future.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_EQ(future.get(), at("127.0.0.1", 80));
    // The second sleep is the whole time-out, not what the server left of it: 2000 ms and then
    // 5000 ms in the first case. The A and AAAA questions share the one server limit.
    EXPECT_EQ(sleeper.asked(), (std::vector<std::chrono::milliseconds>{c.server_limit, c.timeout}));
    EXPECT_EQ(world.resolver->questions(), (std::vector<fakes::ScriptedResolver::Question>{{"srv.example", 80}}));
    rt.join();
    // The abandoned lookups end at their own limits; nothing of them is left behind.
    io.run();
  }
}

// A listener whose backlog shows what the probe did.
struct Listener {
  Listener() : socket(*net::bind_local_listener("127.0.0.1", 0)), port(*net::local_port(socket)) {}
  // The bytes the peer sent before closing, or none when no connection came in.
  std::optional<std::size_t> peer_sent_then_closed() {
    // A zero time-out means no waiting. The kernel completes a connect into the backlog before any
    // accept, so a finished probe's connection is already queued here.
    pollfd waiting{socket.fd(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1) return std::nullopt;
    const int fd = ::accept4(socket.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const net::Socket accepted(fd);
    std::size_t total = 0;
    char buffer[256];
    // Returns only when the peer has closed or an error comes, so call it after the probe has
    // finished.
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        total += static_cast<std::size_t>(got);
        continue;
      }
      if (got == 0) return total;
      // Only EAGAIN means that the close has not arrived yet. Another error, such as a reset, ends
      // the count with the bytes read so far.
      if (errno != EAGAIN) return total;
      ::usleep(1000);  // the close is already on its way
    }
  }
  // Must stay declared before port: members are initialised in this order, and port is read from
  // the bound socket.
  net::Socket socket;
  std::uint16_t port;
};

TEST(LatencyProbe, TcpConnectsTimesAndClosesWithoutSending) {
  auto clock = std::make_shared<platform::ManualClock>();
  test_support::ManualSleeper sleeper(clock);  // never advanced: no probe here waits out its limit
  runtime::Runtime rt(1, 2);
  World world(rt);
  world.env.sleep = sleeper.sleep();
  Listener open;
  // Binding a listener and letting it go yields a port that nobody listens on. The other listener
  // is still open meanwhile, so the two ports differ.
  std::uint16_t closed = 0;
  {
    Listener gone;
    closed = gone.port;
  }
  struct Case {
    std::string_view name;
    std::string host;
    std::uint16_t port;
    bool delay;
  };
  const Case cases[] = {
      {"a local listener", "127.0.0.1", open.port, true},
      {"a port that resets at once", "127.0.0.1", closed, false},
      {"a name without an address", "nowhere.example", open.port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = test_support::run_task(net::latency_probe(probe(c.host, c.port, false, 5000ms), world.env));
    EXPECT_EQ(got.key, "loc");
    EXPECT_EQ(got.ms.has_value(), c.delay);
    if (got.ms) EXPECT_GE(*got.ms, 1u);  // a loopback connect measures 0 and is reported as 1
    // Checked after each case, which also takes the connection off the backlog before the next
    // one. Zero means connected and closed without a byte; no value means that nobody connected.
    const auto seen = open.peer_sent_then_closed();
    if (c.delay)
      EXPECT_EQ(seen, std::optional<std::size_t>(0));
    else
      EXPECT_EQ(seen, std::nullopt);
  }
  EXPECT_TRUE(world.icmp->echoes().empty());
}

// Stands for an echo that fails by exception instead of by result; the probe must still finish,
// with no delay.
struct ThrowingIcmp final : platform::IcmpEcho {
  platform::EchoResult echo(const ip::Address&, std::uint32_t) const override {
    throw std::runtime_error("echo thread failed");
  }
};

TEST(LatencyProbe, EchoesWaitTheTimeOutAndFailuresGiveNoDelay) {
  // Declared before the runtime that is given it, so it is destroyed after it.
  panic::Slot panics;
  panics.set([](const panic::Info&) {});  // the throwing echo's report
  runtime::Runtime rt(1, 2, panics);
  struct Case {
    std::string_view name;
    std::string host;
    std::chrono::milliseconds timeout;
    std::optional<platform::EchoResult> answer;  // none: the echo's job throws
    std::optional<std::uint32_t> expected;
    // The expected time-out is the probe's own in milliseconds: 1500ms must reach the echo as
    // 1500.
    std::vector<fakes::RecordingIcmp::Echo> echoes;
    std::vector<fakes::ScriptedResolver::Question> system;
  };
  const Case cases[] = {
      {"IPv6 literal: an ICMPv6 echo", "::1", 1500ms, platform::EchoResult{true, 4}, 4u, {{addr("::1"), 1500}}, {}},
      {"IPv4 literal", "127.0.0.1", 3000ms, platform::EchoResult{true, 9}, 9u, {{addr("127.0.0.1"), 3000}}, {}},
      {"a time of 0 is reported as 1",
       "127.0.0.1",
       1000ms,
       platform::EchoResult{true, 0},
       1u,
       {{addr("127.0.0.1"), 1000}},
       {}},
      {"a failed echo", "127.0.0.1", 1000ms, platform::EchoResult{}, std::nullopt, {{addr("127.0.0.1"), 1000}}, {}},
      {"a failed join", "127.0.0.1", 1000ms, std::nullopt, std::nullopt, {}, {}},
      {"a name asks the system with port 0",
       "host.example",
       1000ms,
       platform::EchoResult{true, 5},
       5u,
       {{addr("127.0.0.1"), 1000}},
       {{"host.example", 0}}},
      {"tests keep echoes on loopback", "192.0.2.1", 1000ms, platform::EchoResult{true, 5}, std::nullopt, {}, {}},
      {"a name without an address sends nothing",
       "nowhere.example",
       1000ms,
       platform::EchoResult{true, 5},
       std::nullopt,
       {},
       {{"nowhere.example", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world(rt);
    world.env.sleep = test_support::endless_sleep;  // the system's answer comes at once
    // Port 0 fits the question expected for a name: an echo has no port, so the 443 given to the
    // probe below must not reach the resolver.
    world.resolver->answer("host.example", std::vector<ip::SocketAddress>{at("127.0.0.1", 0)});
    if (c.answer) {
      // Both loopback addresses get the same answer, so the recorded echo, not the delay, shows
      // which one was used.
      world.icmp->answer(addr("::1"), *c.answer);
      world.icmp->answer(addr("127.0.0.1"), *c.answer);
    } else {
      // Replaces the recording fake in env only. world.icmp then sees nothing, which is why that
      // case expects no echoes.
      world.env.icmp = std::make_shared<ThrowingIcmp>();
    }
    const auto got = test_support::run_task(net::latency_probe(probe(c.host, 443, true, c.timeout), world.env));
    EXPECT_EQ(got.ms, c.expected);
    EXPECT_EQ(world.icmp->echoes(), c.echoes);
    EXPECT_EQ(world.resolver->questions(), c.system);
  }
}

TEST(LatencyProbe, TwentyProbesHoldAtMostSixteenPermits) {
  runtime::Runtime rt(1, 24);
  World world(rt);
  world.icmp->answer(addr("127.0.0.1"), {true, 7});
  // Echoes now stay under way until release(), so the probes pile up at the permit limit.
  world.icmp->hold();
  // One pool for all twenty probes; separate pools would let them all run at once.
  auto permits = std::make_shared<runtime::AsyncPermits>(net::kLatencyProbePermits);
  asio::io_context io;
  std::vector<std::future<net::LatencyResult>> results;
  for (int i = 0; i < 20; ++i)
    results.push_back(asio::co_spawn(io, net::latency_probe(probe("127.0.0.1", 0, true, 1000ms, permits), world.env),
                                     asio::use_future));
  // Runs the probes until every one has answered; only this thread looks at the futures meanwhile.
  std::thread runner([&] {
    // Keeps io from stopping while it has nothing to do; once stopped, run_for would return at
    // once and run no later completion.
    auto guard = asio::make_work_guard(io);
    const auto all_ready = [&] {
      return std::all_of(results.begin(), results.end(),
                         [](const auto& r) { return r.wait_for(0s) == std::future_status::ready; });
    };
    while (!all_ready()) io.run_for(5ms);
  });
  // Sixteen echoes are out and four probes wait. This is an EXPECT because an early return would
  // destroy the unjoined thread and terminate the process.
  EXPECT_TRUE(test_support::eventually([&] { return world.icmp->under_way() == 16; }));
  EXPECT_EQ(permits->available(), 0u);
  // Must come before the join: the runner ends only when all twenty futures are ready, and held
  // echoes never answer.
  world.icmp->release();
  runner.join();
  for (auto& r : results) EXPECT_EQ(r.get().ms, std::optional<std::uint32_t>(7));
  // The four late probes started only as permits came back, so the peak stays at 16 while the
  // total reaches 20: they were delayed, not dropped.
  EXPECT_EQ(world.icmp->most_at_once(), 16u);
  EXPECT_EQ(world.icmp->echoes().size(), 20u);
  // Each permit has been returned, so a finished probe keeps none.
  EXPECT_EQ(permits->available(), 16u);
}

}  // namespace
