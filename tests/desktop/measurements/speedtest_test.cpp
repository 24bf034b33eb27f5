#include "desktop/measurements/speedtest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using speedtest::SpeedTarget;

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

}  // namespace
