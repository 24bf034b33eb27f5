/*
 * Tests a speed diagnosis from its small helpers up to a whole run: median, choice of target, DNS
 * timing, tunnel probes, connect and echo series, and the JSON and log text made from the results.
 * Scripted fakes answer for DNS, echoes, the tunnel and downloads, while TCP connects are real but
 * mapped to loopback ports. SpeedWorld owns the event loop, a manual clock and its sleeper, and
 * moves time on only when nothing else is ready. RunWorld adds what measure_speed and
 * run_measurements need and records what was asked. The fakes are reached through captured
 * pointers, so a world has to outlive the task it runs.
 */
#include "desktop/measurements/speedtest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/runtime/runtime.hpp"
#include "fakes/recording_icmp.hpp"
#include "fakes/scripted_resolver.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_sleeper.hpp"
#include "support/net_failures.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using measurements::SpeedTarget;
using speedtest::DnsSample;
using speedtest::DownloadSample;

// Answers per server host in turn; a host that runs out fails with "timeout".
struct ScriptedQueries {
  // Each host has a queue of its own. Asking for a host without one creates an empty queue through
  // operator[], which then answers with the timeout.
  std::map<std::string, std::deque<net::TimedQuery>> answers;
  // Filled before the queue is looked at, so questions that fail are listed too.
  std::vector<std::string> asked;

  net::DnsQuery query() {
    // The lambda is a coroutine that reads its capture from the lambda object, so both that object
    // and this struct must stay alive and in place until the query has ended.
    return [this](dns::DnsServer server) -> boost::asio::awaitable<net::TimedQuery> {
      asked.push_back(server.host);
      auto& queue = answers[server.host];
      if (queue.empty()) co_return std::unexpected(test_support::net_error_of("timeout"));
      net::TimedQuery next = queue.front();
      queue.pop_front();
      co_return next;
    };
  }
};

// Wraps an error text as a query result, so that failures can stand in one list with plain
// numbers, which are answers in milliseconds.
net::TimedQuery failure(std::string_view text) { return std::unexpected(test_support::net_error_of(text)); }

// The id determines name and address: "a" gives "name a" and a.example. The test for the choice of
// target rebuilds both from the id to see which node was taken.
Node node(std::string id, std::string protocol = "vless", std::string transport = "tcp") {
  Node n;
  n.id = id;
  n.name = "name " + id;
  n.protocol = std::move(protocol);
  n.transport = std::move(transport);
  n.address = id + ".example";
  n.port = 443;
  return n;
}

// With an even count the larger of the two middle values is taken: {30, 10} sorts to 10, 30 and
// gives 30. The input may come unsorted, and an empty list has no median.
TEST(Speedtest, MedianIsTheUpperMiddle) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::optional<std::uint32_t> median;
  };
  const Case cases[] = {{{30, 10}, 30}, {{10, 20, 30}, 20}, {{30, 20, 10}, 20}, {{7}, 7}, {{}, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    EXPECT_EQ(measurements::median_ms(c.values), c.median);
  }
}

// 12,345,678 bits per second are 12.345678 megabits, shown as 12.3. Zero is a measured speed and
// prints as a number; the dash stands for a speed that was not measured.
TEST(Speedtest, ASpeedReadsInMegabitsWithOneDecimal) {
  EXPECT_EQ(measurements::format_mbps(12'345'678), "12.3 Мбит/с");
  EXPECT_EQ(measurements::format_mbps(0), "0.0 Мбит/с");
  EXPECT_EQ(measurements::format_mbps(std::nullopt), "—");
}

// Either the protocol or the transport is enough to make a server UDP-only, so vless is one over
// kcp and not over tcp. Case does not matter, as HY2 and mKCP show, and an empty transport leaves
// the decision to the protocol.
TEST(Speedtest, UdpOnlyServersByProtocolOrTransport) {
  struct Case {
    std::string protocol, transport;
    bool udp_only;
  };
  const Case cases[] = {{"wg", "tcp", true},           {"HY2", "tcp", true},    {"tuic", "", true},
                        {"hysteria", "", true},        {"hysteria2", "", true}, {"WireGuard", "", true},
                        {"vless", "kcp", true},        {"vless", "mKCP", true}, {"trojan", "quic", true},
                        {"vless", "hysteria", true},   {"vless", "tcp", false}, {"vmess", "ws", false},
                        {"shadowsocks", "grpc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + "/" + c.transport);
    EXPECT_EQ(measurements::is_udp_only(node("a", c.protocol, c.transport)), c.udp_only);
  }
}

// An id that is not in the list counts as not given, so a stale connected id passes the choice on
// to the selected one and a stale selected id to the pings. An empty list gives no target even
// when ids are set.
TEST(Speedtest, TheTargetIsConnectedThenSelectedThenTheFastestOfThePool) {
  const std::vector<Node> nodes = {node("a"), node("b", "wg"), node("c")};
  using Pings = std::map<std::string, std::optional<std::uint32_t>>;
  struct Case {
    std::string_view name;
    std::vector<Node> nodes;
    std::optional<std::string> connected, selected;
    // Latest pings by id. A missing key and an empty value both mean no ping and rank behind any
    // number: in the case with 4'000'000'000 ms for c, that still beats a, which has no key, and
    // b, whose value is empty.
    Pings pings;
    std::optional<std::string> target;  // its id
  };
  const Case cases[] = {
      {"the connected location", nodes, "c", "a", {}, "c"},
      {"a connected id not in the list gives way to the selected one", nodes, "x", "b", {}, "b"},
      {"the selected location", nodes, std::nullopt, "a", {{"c", 5}}, "a"},
      {"the lowest latest ping", nodes, std::nullopt, "x", {{"a", 80}, {"b", 40}, {"c", 60}}, "b"},
      {"no ping ranks last", nodes, std::nullopt, std::nullopt, {{"b", std::nullopt}, {"c", 4'000'000'000u}}, "c"},
      {"the first wins ties", nodes, std::nullopt, std::nullopt, {}, "a"},
      {"nothing to choose from", {}, "a", "a", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = measurements::choose_target(c.nodes, c.connected, c.selected, c.pings);
    if (!c.target) {
      EXPECT_EQ(target, std::nullopt);
      // Nothing was chosen in this case, and the checks below need a target to look into.
      continue;
    }
    ASSERT_TRUE(target);
    EXPECT_EQ(target->name, "name " + *c.target);
    EXPECT_EQ(target->address, *c.target + ".example");
    // Node b is the one built with wg, so the flag must be true for it and false for the others.
    EXPECT_EQ(target->udp_only, *c.target == "b");
  }
}

// A failure of the first query ends the series with that error, while later failures are just left
// out of the median. With 10, a failure and 30, the values 10 and 30 remain, and the upper middle
// gives 30.
TEST(Speedtest, DirectDnsIsTheMedianOfUpToThreeQueries) {
  struct Case {
    std::string_view name;
    std::deque<net::TimedQuery> answers;
    DnsSample sample;
    // The sample alone cannot tell a series that ended after one failure from one with three, so
    // the queries are counted as well.
    std::size_t asked;
  };
  const Case cases[] = {
      {"three answers", {30, 10, 20}, {.server = "9.9.9.9", .ms = 20, .error = std::nullopt}, 3},
      {"the first failure ends the series",
       {failure("timeout"), 10},
       {.server = "9.9.9.9", .ms = std::nullopt, .error = "timeout"},
       1},
      {"a failure after a success does not",
       {10, failure("bad_response"), 30},
       {.server = "9.9.9.9", .ms = 30, .error = std::nullopt},
       3},
      {"one success is the median",
       {10, failure("bad_response"), failure("timeout")},
       {.server = "9.9.9.9", .ms = 10, .error = std::nullopt},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedQueries queries;
    queries.answers["9.9.9.9"] = c.answers;
    // The server is given twice: parsed, as the one to ask, and as the text the sample reports.
    EXPECT_EQ(test_support::run_task(measurements::time_direct_dns(*dns::parse_direct_dns_server("9.9.9.9"), "9.9.9.9", queries.query())),
              c.sample);
    EXPECT_EQ(queries.asked.size(), c.asked);
  }
}

// Follows the configured server through the fallback. If it answers, it is timed and reported; if
// it is silent and the switch is on, a preset that answers takes its place. With the switch off,
// or when no preset answers, the sample keeps the configured server and its error.
TEST(Speedtest, TheDirectDnsSampleFallsBackToAWorkingServer) {
  struct Case {
    std::string_view name;
    std::string direct;
    bool auto_switch;
    std::map<std::string, std::deque<net::TimedQuery>> answers;
    DnsSample sample;
  };
  const Case cases[] = {
      {"a name is no direct server",
       "dns.example",
       true,
       {},
       {.server = "dns.example", .ms = std::nullopt, .error = "dns_udp_needs_ip"}},
      {"the configured server answers",
       "9.9.9.9",
       true,
       {{"9.9.9.9", {12, 14, 13}}},
       {.server = "9.9.9.9", .ms = 13, .error = std::nullopt}},
      {"silent, a preset answers",
       "9.9.9.9",
       true,
       {{"77.88.8.8", {5, 40, 7, 8, 9}}},
       {.server = "text of 77.88.8.8", .ms = 7, .error = std::nullopt}},
      {"silent, automatic switch off",
       "9.9.9.9",
       false,
       {{"77.88.8.8", {5, 6, 7, 8}}},
       {.server = "9.9.9.9", .ms = std::nullopt, .error = "timeout"}},
      {"silent, nothing answers", "9.9.9.9", true, {}, {.server = "9.9.9.9", .ms = std::nullopt, .error = "timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedQueries timed;
    timed.answers = c.answers;
    // A second script with the same answers, so that checking a preset does not use up what the
    // timing reads. In the preset case the timing takes 5, 40 and 7, with a median of 7; if a
    // check had taken the 5 from the same queue, 40, 7 and 8 would give 8.
    ScriptedQueries check;
    check.answers = c.answers;
    // A preset is reported through text_of, while the configured server keeps the text it was
    // given; the added words show which way the name came.
    const measurements::DirectDnsProbes probes{.timed = timed.query(),
                                               .check = check.query(),
                                               .text_of = [](const dns::DnsServer& s) { return "text of " + s.host; }};
    EXPECT_EQ(test_support::run_task(measurements::measure_direct_dns(c.direct, c.auto_switch, probes)), c.sample);
  }
}

// A probe may take half of what is left of 6 s, but at most 3 s. With probes of 1 s each that is
// 6000 / 2 = 3000, then 5000 / 2 = 2500, then 4000 / 2 = 2000.
TEST(Speedtest, TheTunnelGetsThreeProbesWithinSixSeconds) {
  struct Probe {
    std::int64_t takes_ms;
    bool ok;
  };
  struct Case {
    std::string_view name;
    std::vector<Probe> probes;
    // Shorter than the number sent when time runs out, since a probe that is not made still counts
    // as sent and failed. After 5700 ms there are 300 left, so a second probe runs with 150; the
    // 150 left after it are too few for a third.
    std::vector<std::int64_t> timeouts;  // of the probes made, in order
    // One answer is enough for an average and a minimum, but jitter needs a second one and stays
    // empty.
    speedtest::PingStats stats;
  };
  const Case cases[] = {
      {"half the time left, at most 3 s",
       {{1000, true}, {1000, true}, {1000, true}},
       {3000, 2500, 2000},
       {.sent = 3, .received = 3, .avgMs = 1000, .minMs = 1000, .jitterMs = 0}},
      {"under 300 ms left: failed without a probe",
       {{5800, false}},
       {3000},
       {.sent = 3, .received = 0, .avgMs = std::nullopt, .minMs = std::nullopt, .jitterMs = std::nullopt}},
      {"300 ms left still probes",
       {{5700, false}, {150, true}},
       {3000, 150},
       {.sent = 3, .received = 1, .avgMs = 150, .minMs = 150, .jitterMs = std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<platform::ManualClock>();
    std::vector<std::int64_t> timeouts;
    std::size_t next = 0;
    const net::LocalProxy proxy{.auth = std::nullopt, .socks_port = 1080};
    const measurements::TunnelProbe probe = [&](net::ProbeRequest r) -> boost::asio::awaitable<net::ProbeOutcome> {
      EXPECT_EQ(r.mode, net::ProbeMode::warm);
      EXPECT_EQ(r.url, "http://probe.example/generate_204");
      EXPECT_TRUE(r.proxy && r.proxy->socks_port == 1080);
      timeouts.push_back(r.timeout.count());
      // at() throws when more probes are made than the case has scripted, so an extra probe cannot
      // pass unseen.
      const Probe p = c.probes.at(next++);
      // Nothing else moves the clock here, so the next timeout depends on exactly the time this
      // probe is said to take.
      clock->advance_ms(p.takes_ms);
      co_return net::ProbeOutcome{.ok = p.ok, .ms = p.ok ? static_cast<std::uint32_t>(p.takes_ms) : 0};
    };
    EXPECT_EQ(test_support::run_task(measurements::measure_tunnel(proxy, "http://probe.example/generate_204", probe, clock)), c.stats);
    EXPECT_EQ(timeouts, c.timeouts);
  }
}

// The text must be a valid address, because the parse result is dereferenced without a check.
ip::Address addr(std::string_view text) { return *ip::parse_address(text); }
ip::SocketAddress at(std::string_view text, std::uint16_t port) { return {addr(text), port}; }

// The stats of a series without an answer: the count of sent ones is kept, and the times are
// empty, not 0.
speedtest::PingStats failed(std::uint32_t sent) {
  return {.sent = sent, .received = 0, .avgMs = std::nullopt, .minMs = std::nullopt, .jitterMs = std::nullopt};
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
struct RefusingPort {
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 from the zeroed struct, so the system picks a free one. getsockname then
    // writes it back into the same struct, in network byte order.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("bind");
    port = ntohs(a.sin_port);
  }
  // The socket stays open for the object's whole life. That keeps the port taken, so no other
  // program can start listening on it and turn a refusal into a connection.
  ~RefusingPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// The diagnosis's network on the test clock: scripted resolver and echoes, connects kept on
// loopback. Runs a task to its end, moving the clock only while nothing else can run.
struct SpeedWorld {
  // Comes before the sleeper, which is built from it. Measured times and sleeps thus run on one
  // clock.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  test_support::ManualSleeper sleeper{clock};
  std::shared_ptr<fakes::RecordingIcmp> icmp = std::make_shared<fakes::RecordingIcmp>();
  std::shared_ptr<fakes::ScriptedResolver> resolver = std::make_shared<fakes::ScriptedResolver>();
  asio::io_context io;  // outlives the runtime: a held job still posts its answer to it
  runtime::Runtime rt{1, 3};
  // With an empty map and loopback_only set, an outside address is not reached; a test maps the
  // addresses it wants to connect to.
  net::Destinations destinations{.map = {}, .names = {}, .loopback_only = true};

  // The order matters. Held fakes are released first, because join would otherwise wait for jobs
  // that cannot finish. The last poll then runs what those jobs posted to io, while the members
  // they may use still exist.
  ~SpeedWorld() {
    resolver->release();
    icmp->release();
    rt.join();
    io.restart();
    io.poll();
  }

  // Bundles the world's own objects for the code under test. The runtime goes in as a plain
  // pointer, so the result must not be used after the world is gone. The tests fill destinations
  // before they call this.
  measurements::SpeedNet net() {
    return {.rt = &rt,
            .icmp = icmp,
            .resolver = resolver,
            .destinations = destinations,
            .clock = clock,
            .sleep = sleeper.sleep()};
  }

  // Runs what is ready without waiting and tells how much that was. An io_context that runs out of
  // work counts as stopped, and without restart the next poll would run nothing.
  std::size_t poll() {
    const std::size_t ran = io.poll();
    io.restart();
    return ran;
  }

  // Drives a task on the calling thread. A round first runs what is ready, then looks for the
  // result, then gives the worker threads a real millisecond, and only after that moves the manual
  // clock by 50 ms. Moved any earlier, the clock could let a time limit win over an answer already
  // on its way.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // The bound makes a task that hangs a failed test and not an endless one. A round that moves
    // the clock adds 50 ms, so 100,000 rounds cover at most 5,000 s of manual time.
    for (int rounds = 0; rounds < 100'000; ++rounds) {
      if (poll() > 0) continue;
      // get() also rethrows an exception that ended the task, so it surfaces in the test that
      // called run.
      if (future.wait_for(0s) == std::future_status::ready) return future.get();
      // A blocking job or a connect may still be on its way back.
      std::this_thread::sleep_for(1ms);
      if (poll() > 0) continue;
      if (future.wait_for(0s) == std::future_status::ready) return future.get();
      sleeper.advance(50ms, [this] { poll(); }, 50ms);
    }
    ADD_FAILURE() << "the task never ended";
    // get() would block here, as the future is not ready. A default value is returned in its
    // place, so T needs a default constructor.
    return T{};
  }
};

// A literal needs no entry in the resolver, and an IPv4 address is taken even when an IPv6 one
// stands before it. An error, an unknown name and silence look alike to the caller: an empty
// result.
TEST(Speedtest, TheFirstAddressIsTheFirstIPv4One) {
  using Answer = fakes::ScriptedResolver::Answer;
  struct Case {
    std::string_view name;
    std::string host;
    std::optional<Answer> answer;  // none: unknown to the resolver
    // When set, the resolver keeps its answer back, and the world's destructor releases it. The
    // answer itself is valid, so the empty result comes from the time limit alone.
    bool held;
    std::optional<ip::SocketAddress> first;
  };
  const Case cases[] = {
      {"a literal is its own answer", "198.51.100.1", std::nullopt, false, at("198.51.100.1", 443)},
      {"the first IPv4 address", "site.example",
       Answer(std::vector<ip::SocketAddress>{at("2001:db8::1", 443), at("192.0.2.1", 443), at("192.0.2.2", 443)}),
       false, at("192.0.2.1", 443)},
      {"else the first", "site.example", Answer(std::vector<ip::SocketAddress>{at("2001:db8::1", 443)}), false,
       at("2001:db8::1", 443)},
      {"an error", "site.example", Answer(std::unexpected(std::string("Name or service not known"))), false,
       std::nullopt},
      {"an unknown name", "site.example", std::nullopt, false, std::nullopt},
      {"no answer within 2 s", "site.example", Answer(std::vector<ip::SocketAddress>{at("192.0.2.1", 443)}), true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedWorld world;
    if (c.answer) world.resolver->answer(c.host, *c.answer);
    if (c.held) world.resolver->hold();
    EXPECT_EQ(world.run(measurements::resolve_first_addr(c.host, 443, world.net())), c.first);
    // The single sleep asked for is the limit of 2 s on the lookup.
    if (c.held) EXPECT_EQ(world.sleeper.asked(), std::vector<std::chrono::milliseconds>{2000ms});
  }
}

// The early stop works only as long as nothing has answered. Three failures at the start end the
// series, but one success among them switches the rule off, so four failures in a row after a
// first answer still lead to the sixth sample.
TEST(Speedtest, ASeriesStopsAfterThreeFailuresAndPausesBetweenSamples) {
  using Samples = std::vector<quality::Sample>;
  struct Case {
    std::string_view name;
    std::size_t count;
    // May be longer than what is taken: in the case that ends early the three values of 5 are
    // never asked for.
    Samples outcomes;  // in the order the samples are taken
    Samples taken;
  };
  const Case cases[] = {
      {"all answer", 5, {10, 12, 11, 13, 9}, {10, 12, 11, 13, 9}},
      {"three failures end it",
       6,
       {std::nullopt, std::nullopt, std::nullopt, 5, 5, 5},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"one answer among the first three keeps it going",
       5,
       {std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt},
       {std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt}},
      {"late failures do not end it",
       6,
       {4, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 6},
       {4, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedWorld world;
    std::size_t next = 0;
    const measurements::MakeSample sample = [&]() -> asio::awaitable<quality::Sample> {
      co_return c.outcomes.at(next++);
    };
    EXPECT_EQ(world.run(measurements::sample_series(c.count, sample, world.sleeper.sleep())), c.taken);
    // A pause of 200 ms before every sample but the first.
    EXPECT_EQ(world.sleeper.asked(), std::vector<std::chrono::milliseconds>(c.taken.size() - 1, 200ms));
  }
}

// Five are reported as sent in each case, even when fewer connects were made, so the pauses show
// how many there were. Five connects have 4 pauses between them, three failed ones have 2, and a
// name that does not resolve has none.
TEST(Speedtest, TcpPingsConnectFiveTimesOrPadToFive) {
  // The handler does nothing with a connection, as only the time to connect is measured.
  test_support::LoopbackListener listener([](int) {});
  RefusingPort refusing;
  struct Case {
    std::string_view name;
    std::string host;
    std::uint16_t port;
    std::uint32_t received;
    std::size_t pauses;
  };
  const Case cases[] = {
      {"a name through the resolver to a listener", "search.example", 443, 5, 4},
      {"a mapped literal to a listener", "198.51.100.1", 443, 5, 4},
      {"three refusals end it, padded to five", "198.51.100.2", 443, 0, 2},
      {"an unresolvable name: five failures, no connect", "nowhere.example", 443, 0, 0},
      {"an address kept off the machine", "203.0.113.9", 443, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedWorld world;
    world.resolver->answer("search.example", std::vector<ip::SocketAddress>{at("192.0.2.10", 443)});
    world.destinations.map["192.0.2.10:443"] = at("127.0.0.1", listener.port());
    world.destinations.map["198.51.100.1:443"] = at("127.0.0.1", listener.port());
    world.destinations.map["198.51.100.2:443"] = at("127.0.0.1", refusing.port);
    const speedtest::PingStats stats = world.run(measurements::tcp_ping_host(c.host, c.port, world.net()));
    EXPECT_EQ(stats.sent, 5u);
    EXPECT_EQ(stats.received, c.received);
    if (c.received > 0) {
      // A loopback connect takes well under a millisecond and still counts as 1.
      ASSERT_TRUE(stats.minMs && stats.avgMs);
      EXPECT_GE(*stats.minMs, 1u);
    } else {
      EXPECT_EQ(stats, failed(5));
    }
    // The pauses between connects; the rest are the connects' own limits.
    const auto asked = world.sleeper.asked();
    EXPECT_EQ(static_cast<std::size_t>(std::count(asked.begin(), asked.end(), 200ms)), c.pauses);
  }
}

// Echoes follow the same early stop as other series, so six planned ones become three when the
// gateway is silent. The list is not padded here and holds just the samples taken.
TEST(Speedtest, EchoSeriesWaitAsAskedAndStopWhenSilent) {
  struct Case {
    std::string_view name;
    std::size_t count;
    std::uint32_t wait_ms;
    // A default-constructed result stands for an echo without an answer.
    platform::EchoResult result;
    std::vector<quality::Sample> samples;
  };
  const Case cases[] = {
      {"a gateway that answers: six echoes", 6, 700, {.ok = true, .ms = 3}, {3, 3, 3, 3, 3, 3}},
      {"a silent gateway: three", 6, 700, {}, {std::nullopt, std::nullopt, std::nullopt}},
      {"a server: five of 1500 ms", 5, 1500, {.ok = true, .ms = 40}, {40, 40, 40, 40, 40}},
      {"an echo of 0 ms counts as 1", 5, 1500, {.ok = true, .ms = 0}, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedWorld world;
    world.destinations.loopback_only = false;  // the fake sends nothing
    world.icmp->answer(addr("192.0.2.1"), c.result);
    EXPECT_EQ(world.run(measurements::echo_series(addr("192.0.2.1"), c.count, c.wait_ms, world.net())), c.samples);
    const auto echoes = world.icmp->echoes();
    // The sizes must agree first: one sample for one echo sent, with nothing sent after the series
    // has stopped.
    ASSERT_EQ(echoes.size(), c.samples.size());
    // The wait asked for reaches the echo unchanged, 700 or 1500 ms.
    for (const auto& echo : echoes) EXPECT_EQ(echo, (fakes::RecordingIcmp::Echo{addr("192.0.2.1"), c.wait_ms}));
  }
}

// The fake would answer in 3 ms, but loopback_only stays true here, so the echo fails before it
// gets to the fake. To the series that looks like silence, and it ends after three.
TEST(Speedtest, EchoesToAnAddressOffTheMachineStayUnsentInTests) {
  SpeedWorld world;
  world.icmp->answer(addr("192.0.2.1"), {.ok = true, .ms = 3});
  EXPECT_EQ(world.run(measurements::echo_series(addr("192.0.2.1"), 6, 700, world.net())),
            (std::vector<quality::Sample>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(world.icmp->echoes().empty());
}

// Calls the lookup directly on a clock that stands still. The time measured is therefore 0 ms and
// is raised to 1, while a failed lookup gives its status number as text: 2 becomes dns_status_2.
TEST(Speedtest, TheSystemResolverIsTimedOrGivesItsStatus) {
  struct Case {
    std::string_view name;
    std::expected<void, int> outcome;
    std::expected<std::uint32_t, std::string> timed;
  };
  const Case cases[] = {
      {"found: at least 1 ms", {}, 1u},
      {"no such name", std::unexpected(2), std::unexpected(std::string("dns_status_2"))},
      {"the resolver failed", std::unexpected(11), std::unexpected(std::string("dns_status_11"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ScriptedResolver resolver;
    resolver.ipv4("search.example", c.outcome);
    const platform::ManualClock clock;
    EXPECT_EQ(measurements::system_dns_query(resolver, clock, "search.example"), c.timed);
    EXPECT_EQ(resolver.ipv4_questions(), std::vector<std::string>{"search.example"});
  }
}

// Each lookup has its own limit of 2 s. Unlike the direct DNS series, this one goes on after a
// failure of the first lookup: three limits are asked for in each case, also when a status or a
// timeout is the result.
TEST(Speedtest, TheSystemDnsIsTheMedianOfThreeLookups) {
  struct Case {
    std::string_view name;
    std::expected<void, int> outcome;
    bool held;
    DnsSample sample;
    // The sleeps asked for. There is one for a lookup that answers as well, because the limit is
    // started along with it.
    std::vector<std::chrono::milliseconds> limits;
  };
  const Case cases[] = {
      {"three answers", {}, false, {.server = "system", .ms = 1, .error = std::nullopt}, {2000ms, 2000ms, 2000ms}},
      {"a status",
       std::unexpected(3),
       false,
       {.server = "system", .ms = std::nullopt, .error = "dns_status_3"},
       {2000ms, 2000ms, 2000ms}},
      {"past 2 s each",
       {},
       true,
       {.server = "system", .ms = std::nullopt, .error = "timeout"},
       {2000ms, 2000ms, 2000ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedWorld world;
    world.resolver->ipv4("search.example", c.outcome);
    if (c.held) world.resolver->hold();
    EXPECT_EQ(world.run(measurements::measure_system_dns("search.example", world.net())), c.sample);
    EXPECT_EQ(world.sleeper.asked(), c.limits);
  }
}

// ---- One run

struct Progress {
  // The JSON texts as they were emitted, in order of arrival.
  std::vector<std::string> payloads;
  // The callback keeps a pointer to this object, so the Progress must stay alive and in place
  // until the run has ended.
  measurements::SpeedProgress sink() {
    measurements::SpeedProgress p;
    p.emit = [this](std::string payload) { payloads.push_back(std::move(payload)); };
    return p;
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(json::Value::parse(p)["step"].get<std::string>());
    return out;
  }
};

// A run's world: the internet targets on a loopback listener, a scripted gateway, DNS, tunnel,
// auto-tuning and downloads; what each was asked is recorded.
struct RunWorld : SpeedWorld {
  test_support::LoopbackListener listener{[](int) {}};
  // Empty means that none was found; the same goes for tuning. Both are read through the lambdas
  // of env() when the run asks for them, so a test may set them after the world is built.
  std::optional<ip::Address> gateway;
  std::optional<tcp_tuning::TcpAutotuning> tuning;
  ScriptedQueries queries;
  std::vector<net::ProbeRequest> tunnel_probes;
  struct Download {
    bool through_proxy;
    std::vector<std::string> sources;
  };
  std::vector<Download> downloads;
  // Given back for direct downloads and for those through the proxy alike. Its url decides which
  // source is tried first through the tunnel.
  DownloadSample direct_answer{
      .host = "b.example", .bps = 80'000'000, .bytes = 50'000'000, .error = std::nullopt, .url = "https://b.example/f"};

  RunWorld() {
    resolver->answer("search.example", std::vector<ip::SocketAddress>{at("192.0.2.10", 443)});
    resolver->ipv4("search.example", {});
    destinations.map["192.0.2.10:443"] = at("127.0.0.1", listener.port());
    destinations.map["198.51.100.1:443"] = at("127.0.0.1", listener.port());
    destinations.map["203.0.113.5:443"] = at("127.0.0.1", listener.port());
    // Just enough for one series of three queries, with 21 as its median.
    queries.answers["198.51.100.53"] = {21, 20, 22};
  }

  // The lambdas capture this world, so it has to outlive the run that uses the environment.
  measurements::SpeedEnv env() {
    measurements::SpeedEnv e;
    e.net = net();
    // Both queries draw on one script here, unlike in the fallback test. That works while the
    // configured server answers: a check that took the 21 first would leave 20 and 22, and the
    // median would no longer be 21.
    e.dns = {
        .timed = queries.query(), .check = queries.query(), .text_of = [](const dns::DnsServer& s) { return s.host; }};
    // Answers without moving the clock, so the limit of 6 s never cuts the series short and three
    // probes are made.
    e.tunnel = [this](net::ProbeRequest r) -> asio::awaitable<net::ProbeOutcome> {
      tunnel_probes.push_back(r);
      co_return net::ProbeOutcome{.ok = true, .ms = 120};
    };
    e.gateway = [this] { return gateway; };
    e.autotuning = [this]() -> asio::awaitable<std::optional<tcp_tuning::TcpAutotuning>> { co_return tuning; };
    // Records whether a proxy was passed and in which order the sources were offered; the sources
    // themselves are not contacted.
    e.download = [this](std::optional<net::LocalProxy> proxy,
                        std::vector<std::string> sources) -> asio::awaitable<DownloadSample> {
      downloads.push_back({proxy.has_value(), sources});
      co_return direct_answer;
    };
    e.endpoints.test_domain = "search.example";
    e.endpoints.internet = {{"search.example", 443}, {"198.51.100.1", 443}};
    e.endpoints.tunnel_url = "http://probe.example/generate_204";
    // The source named in direct_answer is the second of these, so moving it to the front shows in
    // the recorded order.
    e.endpoints.downloads = {"https://a.example/f", "https://b.example/f", "https://c.example/f"};
    return e;
  }
};

// The proxy is set only for a connected run, on a port that the tunnel test looks for again in its
// probes. The direct DNS server is the one RunWorld has answers for.
measurements::SpeedRun run_of(Progress& progress, bool connected, bool tun, std::optional<SpeedTarget> target) {
  measurements::SpeedRun run;
  run.connected = connected;
  run.tun = tun;
  if (connected) run.proxy = net::LocalProxy{.auth = std::nullopt, .socks_port = 10808};
  run.target = std::move(target);
  run.direct_dns = "198.51.100.53";
  run.auto_switch = true;
  run.progress = progress.sink();
  return run;
}

// The address and port together are a key in RunWorld's map, so connects to this server reach the
// listener.
const SpeedTarget kServer{.name = "Germany", .address = "203.0.113.5", .port = 443, .udp_only = false};

// A run without a connection. Neither the tunnel nor a download through it is measured, yet both
// of their steps are reported, so the count still runs to 7.
TEST(SpeedRun, NotConnectedMeasuresAllButTheTunnelAndReportsSevenSteps) {
  RunWorld world;
  world.tuning = tcp_tuning::TcpAutotuning::normal;
  Progress progress;
  const speedtest::SpeedMeasurements m =
      world.run(measurements::measure_speed(run_of(progress, false, false, kServer), world.env()));
  EXPECT_FALSE(m.connected);
  EXPECT_FALSE(m.tun);
  EXPECT_EQ(m.nodeName, "Germany");
  EXPECT_EQ(m.gateway, std::nullopt);  // no gateway: no echoes either
  EXPECT_EQ(m.local, std::nullopt);
  EXPECT_TRUE(world.icmp->echoes().empty());
  ASSERT_EQ(m.internet.size(), 2u);
  EXPECT_EQ(m.internet[0].host, "search.example");
  EXPECT_EQ(m.internet[1].host, "198.51.100.1");
  EXPECT_EQ(m.internet[0].stats.received, 5u);
  EXPECT_EQ(m.internet[1].stats.received, 5u);
  ASSERT_TRUE(m.server);
  EXPECT_EQ(m.server->received, 5u);  // measured without a connection
  EXPECT_EQ(m.dnsDirect, (DnsSample{.server = "198.51.100.53", .ms = 21, .error = std::nullopt}));
  EXPECT_EQ(m.dnsSystem, (DnsSample{.server = "system", .ms = 1, .error = std::nullopt}));
  EXPECT_EQ(world.resolver->ipv4_questions(), std::vector<std::string>(3, "search.example"));
  EXPECT_EQ(m.tunnel, std::nullopt);
  EXPECT_TRUE(world.tunnel_probes.empty());
  EXPECT_EQ(m.downloadDirect, world.direct_answer);
  EXPECT_EQ(m.downloadVpn, std::nullopt);
  ASSERT_EQ(world.downloads.size(), 1u);
  EXPECT_FALSE(world.downloads[0].through_proxy);
  EXPECT_EQ(m.tcpWindow, speedtest::TcpWindow::normal);

  ASSERT_EQ(progress.payloads.size(), 7u);
  for (std::size_t i = 0; i < progress.payloads.size(); ++i) {
    const json::Value event = json::Value::parse(progress.payloads[i]);
    // done counts the steps finished so far, so it must go 1 to 7 whichever step a payload names.
    EXPECT_EQ(event["done"], i + 1);
    EXPECT_EQ(event["total"], 7);
  }
  auto steps = progress.steps();
  EXPECT_EQ(steps[5], "download_direct");
  EXPECT_EQ(steps[6], "download_vpn");
  // The first five steps may finish in any order, so they are sorted before the comparison; only
  // the two downloads have fixed places at the end.
  steps.resize(5);
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{"dns", "internet", "local", "server", "tunnel"}));
}

// A server target is given, but with TUN on it is left without a result and the internet list
// stays empty. Seven steps are reported all the same, so one that is left out still counts as
// done.
TEST(SpeedRun, InTunModeTheInternetAndServerAreLeftOutAndTheTunnelMeasured) {
  RunWorld world;
  Progress progress;
  world.direct_answer.url = "https://b.example/f";
  const speedtest::SpeedMeasurements m =
      world.run(measurements::measure_speed(run_of(progress, true, true, kServer), world.env()));
  EXPECT_TRUE(m.connected);
  EXPECT_TRUE(m.tun);
  EXPECT_TRUE(m.internet.empty());
  EXPECT_EQ(m.server, std::nullopt);
  ASSERT_TRUE(m.tunnel);
  EXPECT_EQ(m.tunnel->sent, 3u);
  EXPECT_EQ(m.tunnel->received, 3u);
  ASSERT_EQ(world.tunnel_probes.size(), 3u);
  EXPECT_EQ(world.tunnel_probes[0].url, "http://probe.example/generate_204");
  // The probes must go through the proxy of this run, the one run_of sets for a connection.
  EXPECT_EQ(world.tunnel_probes[0].proxy->socks_port, 10808);
  ASSERT_TRUE(m.downloadVpn);
  // Through the tunnel the source that answered directly comes first.
  ASSERT_EQ(world.downloads.size(), 2u);
  EXPECT_TRUE(world.downloads[1].through_proxy);
  EXPECT_EQ(world.downloads[1].sources,
            (std::vector<std::string>{"https://b.example/f", "https://a.example/f", "https://c.example/f"}));
  // The world's tuning was left empty, which must stay an unknown window and not become normal.
  EXPECT_EQ(m.tcpWindow, std::nullopt);
  EXPECT_EQ(progress.payloads.size(), 7u);
}

// The gateway gets up to six echoes with a wait of 700 ms, and the UDP-only server up to five with
// 1500 ms, in place of TCP connects. When both answer, that is 6 + 5 = 11 echoes; when both are
// silent, each series stops after three, which makes 6.
TEST(SpeedRun, TheGatewayAndAUdpOnlyServerAreTimedWithEchoes) {
  const ip::Address gateway = addr("192.168.1.1");
  const SpeedTarget udp{.name = "WG", .address = "203.0.113.7", .port = 51820, .udp_only = true};
  struct Case {
    std::string_view name;
    std::optional<platform::EchoResult> gateway_echo;  // none: no gateway
    platform::EchoResult server_echo;
    std::optional<speedtest::PingStats> local;
    // A silent server is padded to five sent, while a silent gateway reports the three that were
    // really sent.
    speedtest::PingStats server;
    std::size_t echoes;
  };
  const Case cases[] = {
      {"an answering gateway: six echoes",
       platform::EchoResult{.ok = true, .ms = 2},
       {.ok = true, .ms = 40},
       speedtest::PingStats{.sent = 6, .received = 6, .avgMs = 2, .minMs = 2, .jitterMs = 0},
       {.sent = 5, .received = 5, .avgMs = 40, .minMs = 40, .jitterMs = 0},
       11},
      {"a silent gateway and server: three each, the server padded to five",
       platform::EchoResult{},
       {},
       failed(3),
       failed(5),
       6},
      {"no gateway",
       std::nullopt,
       {.ok = true, .ms = 40},
       std::nullopt,
       {.sent = 5, .received = 5, .avgMs = 40, .minMs = 40, .jitterMs = 0},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunWorld world;
    world.destinations.loopback_only = false;  // the echo fake sends nothing; connects stay mapped
    if (c.gateway_echo) {
      world.gateway = gateway;
      world.icmp->answer(gateway, *c.gateway_echo);
    }
    world.icmp->answer(addr("203.0.113.7"), c.server_echo);
    Progress progress;
    const auto m = world.run(measurements::run_measurements(run_of(progress, false, false, udp), world.env()));
    // A gateway that does not answer is still reported by its address; the field is empty only
    // when there is none.
    EXPECT_EQ(m.gateway, c.gateway_echo ? std::optional<std::string>("192.168.1.1") : std::nullopt);
    EXPECT_EQ(m.local, c.local);
    EXPECT_EQ(m.server, c.server);
    const auto echoes = world.icmp->echoes();
    EXPECT_EQ(echoes.size(), c.echoes);
    // Both series are recorded in one list, so an echo's destination tells which wait it must
    // have.
    for (const auto& e : echoes) EXPECT_EQ(e.wait_ms, e.to == gateway ? 700u : 1500u);
    // The six measurements report five steps; the downloads are not part of it.
    EXPECT_EQ(progress.payloads.size(), 5u);
  }
}

// The source that answered moves to the front and the rest keep their order: with b, the list a,
// b, c becomes b, a, c. No source is dropped, so the others remain as a fallback.
TEST(SpeedRun, TheTunnelDownloadStartsWithTheSourceThatAnswered) {
  const std::vector<std::string> all = {"https://a.example/f", "https://b.example/f", "https://c.example/f"};
  struct Case {
    std::string_view name;
    std::optional<std::string> answered;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {"none answered: the fixed order", std::nullopt, all},
      {"the second answered",
       "https://b.example/f",
       {"https://b.example/f", "https://a.example/f", "https://c.example/f"}},
      {"the first answered", "https://a.example/f", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(measurements::vpn_sources(c.answered, all), c.sources);
  }
}

// The states map one to one, and an unknown state stays empty.
TEST(SpeedRun, TheAutoTuningStateIsTheWindowRecord) {
  using speedtest::TcpWindow;
  using tcp_tuning::TcpAutotuning;
  EXPECT_EQ(measurements::tcp_window_of(TcpAutotuning::normal), TcpWindow::normal);
  EXPECT_EQ(measurements::tcp_window_of(TcpAutotuning::disabled), TcpWindow::disabled);
  EXPECT_EQ(measurements::tcp_window_of(TcpAutotuning::disabled_by_policy), TcpWindow::disabled_by_policy);
  EXPECT_EQ(measurements::tcp_window_of(std::nullopt), std::nullopt);
}

// When no client can be built for the proxy, the error arrives as an ordinary sample with the text
// "proxy", zero bytes and no host, so the caller needs no separate path for it.
TEST(SpeedRun, AClientThatCannotBeBuiltIsTheSamplesError) {
  runtime::Runtime rt(1, 1);
  // Uses the runtime's executor, so the runtime has to outlive it. The sleep returns at once and
  // the clock stands still, so the test does not wait.
  const measurements::SamplerEnv sampler{.blocking = rt.blocking_executor(),
                                         .clock = std::make_shared<platform::ManualClock>(),
                                         .sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; },
                                         .counter = nullptr};
  // The user name holds characters that divide up a URL, such as the colon, the at sign and the
  // slash.
  const net::LocalProxy refused{.auth = std::pair<std::string, std::string>("u:p@127.0.0.1:99999/", "x"),
                                .socks_port = 1};
  const DownloadSample sample = test_support::run_task(measurements::download_with(refused, {"http://127.0.0.1:9/f"}, sampler, {}));
  EXPECT_EQ(sample, (DownloadSample{
                        .host = std::nullopt, .bps = std::nullopt, .bytes = 0, .error = "proxy", .url = std::nullopt}));
  speedtest::SpeedMeasurements m;
  m.downloadDirect = sample;
  // The brace right after the error shows that the sample's url is not written out, although the
  // run uses it to order the sources.
  EXPECT_NE(measurements::diagnosis_json(m, {}, 5).find(
                R"("downloadDirect":{"host":null,"bps":null,"bytes":0,"error":"proxy"})"),
            std::string::npos);
}

// A missing VPN speed shows as a dash without a unit, and the duration is printed in milliseconds
// as passed in.
TEST(SpeedRun, TheLogLineAndTheAnswer) {
  speedtest::SpeedMeasurements m;
  m.downloadDirect.bps = 12'345'678;
  speedtest::SpeedVerdict verdict;
  verdict.primary = speedtest::Primary::dns_slow;
  EXPECT_EQ(measurements::speed_log_line(verdict, m, 28400),
            "Почему медленно: dns_slow, прямо 12.3 Мбит/с / VPN — (28400 мс)");
  m.downloadVpn = DownloadSample{.host = "a", .bps = 7'800'000, .bytes = 1, .error = std::nullopt, .url = std::nullopt};
  EXPECT_EQ(measurements::speed_log_line(verdict, m, 1),
            "Почему медленно: dns_slow, прямо 12.3 Мбит/с / VPN 7.8 Мбит/с (1 мс)");
  const std::string answer = measurements::diagnosis_json(m, verdict, 41250);
  // Position 0 pins the start of the answer. The next check looks for the verdict and the duration
  // together with the closing brace, and the measurements in between are left open.
  EXPECT_EQ(answer.find(R"({"measurements":{"connected":false,)"), 0u);
  EXPECT_NE(answer.find(R"(,"verdict":{"primary":"dns_slow","notes":[],"actions":[]},"durationMs":41250})"),
            std::string::npos);
  // The caller gives only the step and the number done; the total of 7 comes from progress_json
  // itself.
  EXPECT_EQ(measurements::progress_json("dns", 2), R"({"step":"dns","done":2,"total":7})");
}

}  // namespace
