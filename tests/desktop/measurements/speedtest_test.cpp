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

#include "support/net_failures.hpp"

namespace {

using speedtest::DnsSample;
using speedtest::SpeedTarget;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Answers per server host in turn; a host that runs out fails with "timeout".
struct ScriptedQueries {
  std::map<std::string, std::deque<net::TimedQuery>> answers;
  std::vector<std::string> asked;

  net::DnsQuery query() {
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

net::TimedQuery failure(std::string_view text) { return std::unexpected(test_support::net_error_of(text)); }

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

TEST(Speedtest, MedianIsTheUpperMiddle) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::optional<std::uint32_t> median;
  };
  const Case cases[] = {{{30, 10}, 30}, {{10, 20, 30}, 20}, {{30, 20, 10}, 20}, {{7}, 7}, {{}, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    EXPECT_EQ(speedtest::median_ms(c.values), c.median);
  }
}

TEST(Speedtest, ASpeedReadsInMegabitsWithOneDecimal) {
  EXPECT_EQ(speedtest::format_mbps(12'345'678), "12.3 Мбит/с");
  EXPECT_EQ(speedtest::format_mbps(0), "0.0 Мбит/с");
  EXPECT_EQ(speedtest::format_mbps(std::nullopt), "—");
}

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
    EXPECT_EQ(speedtest::is_udp_only(node("a", c.protocol, c.transport)), c.udp_only);
  }
}

TEST(Speedtest, TheTargetIsConnectedThenSelectedThenTheFastestOfThePool) {
  const std::vector<Node> nodes = {node("a"), node("b", "wg"), node("c")};
  using Pings = std::map<std::string, std::optional<std::uint32_t>>;
  struct Case {
    std::string_view name;
    std::vector<Node> nodes;
    std::optional<std::string> connected, selected;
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
    const auto target = speedtest::choose_target(c.nodes, c.connected, c.selected, c.pings);
    if (!c.target) {
      EXPECT_EQ(target, std::nullopt);
      continue;
    }
    ASSERT_TRUE(target);
    EXPECT_EQ(target->name, "name " + *c.target);
    EXPECT_EQ(target->address, *c.target + ".example");
    EXPECT_EQ(target->udp_only, *c.target == "b");
  }
}

TEST(Speedtest, DirectDnsIsTheMedianOfUpToThreeQueries) {
  struct Case {
    std::string_view name;
    std::deque<net::TimedQuery> answers;
    DnsSample sample;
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
    EXPECT_EQ(run(speedtest::time_direct_dns(*dns::parse_direct_dns_server("9.9.9.9"), "9.9.9.9", queries.query())),
              c.sample);
    EXPECT_EQ(queries.asked.size(), c.asked);
  }
}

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
    ScriptedQueries check;
    check.answers = c.answers;
    const speedtest::DirectDnsProbes probes{.timed = timed.query(),
                                            .check = check.query(),
                                            .text_of = [](const dns::DnsServer& s) { return "text of " + s.host; }};
    EXPECT_EQ(run(speedtest::measure_direct_dns(c.direct, c.auto_switch, probes)), c.sample);
  }
}

TEST(Speedtest, TheTunnelGetsThreeProbesWithinSixSeconds) {
  struct Probe {
    std::int64_t takes_ms;
    bool ok;
  };
  struct Case {
    std::string_view name;
    std::vector<Probe> probes;
    std::vector<std::int64_t> timeouts;  // of the probes made, in order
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
    const speedtest::TunnelProbe probe = [&](net::ProbeRequest r) -> boost::asio::awaitable<net::ProbeOutcome> {
      EXPECT_EQ(r.mode, net::ProbeMode::warm);
      EXPECT_EQ(r.url, "http://probe.example/generate_204");
      EXPECT_TRUE(r.proxy && r.proxy->socks_port == 1080);
      timeouts.push_back(r.timeout.count());
      const Probe p = c.probes.at(next++);
      clock->advance_ms(p.takes_ms);
      co_return net::ProbeOutcome{.ok = p.ok, .ms = p.ok ? static_cast<std::uint32_t>(p.takes_ms) : 0};
    };
    EXPECT_EQ(run(speedtest::measure_tunnel(proxy, "http://probe.example/generate_204", probe, clock)), c.stats);
    EXPECT_EQ(timeouts, c.timeouts);
  }
}

}  // namespace
