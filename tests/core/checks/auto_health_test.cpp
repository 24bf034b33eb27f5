/*
 * Checks how auto_health judges a server from recorded failures. A node is first sorted into a
 * transport family; the verdict then weighs the server's own cool-down, which depends on its
 * failure count, and recent failures of other servers in the same family. The tests fill
 * AutoHealthState directly and pass the present time in, so ages are exact and no clock is read.
 */
#include "core/checks/auto_health.hpp"

#include <gtest/gtest.h>

namespace {

using auto_health::HealthVerdict;
using auto_health::TransportFamily;

// Times are in milliseconds. With kNow fixed, the edge cases below can be one millisecond apart.
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kNow = 1'700'000'000'000;

Node node(std::string id, std::string protocol, std::string transport, std::string security) {
  Node n;
  n.id = std::move(id);
  n.protocol = std::move(protocol);
  n.transport = std::move(transport);
  n.security = std::move(security);
  return n;
}

TEST(AutoHealth, TransportFamilies) {
  struct Case {
    std::string_view name;
    Node node;
    TransportFamily expected;
  };
  Node balanced = node("b", "hy2", "raw", "none");
  // An empty Balancer is enough to make the node not_applicable, whatever its protocol and
  // transport say.
  balanced.balancer = Balancer{};
  // Case is ignored, as TCP, REALITY and mKCP show. The hysteria2 and mKCP rows carry tls security
  // and still come out as udp, so the UDP test must come before the TLS one. A missing transport
  // counts as TCP for reality.
  const Case cases[] = {
      {"reality over xhttp", node("a", "vless", "xhttp", "reality"), TransportFamily::reality_other},
      {"reality over TCP in capitals", node("a", "vless", "TCP", "REALITY"), TransportFamily::reality_tcp},
      {"reality without transport", node("a", "vless", "", "reality"), TransportFamily::reality_tcp},
      {"no security", node("a", "vless", "raw", "none"), TransportFamily::other},
      {"hysteria2 whatever its security", node("a", "hysteria2", "raw", "tls"), TransportFamily::udp},
      {"kcp transport", node("a", "vmess", "mKCP", "tls"), TransportFamily::udp},
      {"tls", node("a", "trojan", "ws", "tls"), TransportFamily::tls},
      {"xtls", node("a", "vless", "raw", "xtls"), TransportFamily::tls},
      {"balancer", balanced, TransportFamily::not_applicable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auto_health::transport_family(c.node), c.expected);
  }
}

TEST(AutoHealth, CoolDownGrowsWithTheSeries) {
  const Node n = node("s", "vless", "raw", "none");
  struct Case {
    std::string_view name;
    std::uint32_t count;
    std::int64_t ago;
    HealthVerdict expected;
  };
  // The end of a cool-down is exclusive: after one failure 9 minutes still cools down and exactly
  // 10 is usable. It lasts beyond 19 minutes after the second failure, beyond 39 after the third,
  // and 60 from the fourth on. A negative age puts the failure after kNow, as when the clock was
  // set back.
  const Case cases[] = {
      {"first failure 9 minutes ago", 1, 9 * kMin, HealthVerdict::cooling_down},
      {"first failure 10 minutes ago", 1, 10 * kMin, HealthVerdict::usable},
      {"second failure 19 minutes ago", 2, 19 * kMin, HealthVerdict::cooling_down},
      {"third failure 39 minutes ago", 3, 39 * kMin, HealthVerdict::cooling_down},
      {"fourth failure 59 minutes ago", 4, 59 * kMin, HealthVerdict::cooling_down},
      {"fourth failure 60 minutes ago", 4, 60 * kMin, HealthVerdict::usable},
      {"tenth failure is capped at an hour", 10, 60 * kMin, HealthVerdict::usable},
      {"count 0 counts as one", 0, 9 * kMin, HealthVerdict::cooling_down},
      {"a failure in the future cools down", 1, -5 * kMin, HealthVerdict::cooling_down},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto_health::AutoHealthState state;
    // Only this one server has failed, so the family rule cannot step in and the row tests the
    // server's own cool-down alone.
    state.failures["s"] = {kNow - c.ago, c.count, TransportFamily::other};
    EXPECT_EQ(auto_health::server_health_verdict(state, n, kNow), c.expected);
  }
}

TEST(AutoHealth, FailingFamily) {
  auto_health::AutoHealthState state;
  state.failures["x"] = {kNow - 5 * kMin, 1, TransportFamily::tls};
  state.failures["y"] = {kNow - 8 * kMin, 1, TransportFamily::tls};
  const Node other_tls = node("z", "trojan", "raw", "tls");
  // Server z has no failure of its own; x and y, 5 and 8 minutes ago, are enough to condemn the
  // family. The reality node next to it is unaffected because it belongs to another family.
  EXPECT_EQ(auto_health::server_health_verdict(state, other_tls, kNow), HealthVerdict::family_failing);
  EXPECT_EQ(auto_health::server_health_verdict(state, node("r", "vless", "raw", "reality"), kNow),
            HealthVerdict::usable);
  // A success 6 minutes ago leaves only the failure 5 minutes ago.
  state.family_marks[TransportFamily::tls] = kNow - 6 * kMin;
  EXPECT_EQ(auto_health::server_health_verdict(state, other_tls, kNow), HealthVerdict::usable);

  // The family window is inclusive at 600,000 ms.
  auto_health::AutoHealthState edge;
  edge.failures["x"] = {kNow - 600'000, 1, TransportFamily::tls};
  edge.failures["y"] = {kNow - 1, 1, TransportFamily::tls};
  EXPECT_TRUE(auto_health::family_failing(edge, TransportFamily::tls, kNow));
  // One millisecond more puts x outside the window, and y alone does not make a failing family.
  edge.failures["x"].last = kNow - 600'001;
  EXPECT_FALSE(auto_health::family_failing(edge, TransportFamily::tls, kNow));

  // A server past its own cool-down still counts toward its family.
  auto_health::AutoHealthState own;
  // Ten minutes is exactly where z's own cool-down ends but still inside the inclusive family
  // window, so z and y together make two.
  own.failures["z"] = {kNow - 10 * kMin, 1, TransportFamily::tls};
  own.failures["y"] = {kNow - 1 * kMin, 3, TransportFamily::tls};
  EXPECT_EQ(auto_health::server_health_verdict(own, node("z", "trojan", "raw", "tls"), kNow),
            HealthVerdict::family_failing);

  EXPECT_EQ(auto_health::server_health_verdict({}, other_tls, kNow), HealthVerdict::usable);
  // Subtracting the window from INT64_MIN would overflow a signed 64-bit value; the call must
  // still answer false.
  EXPECT_FALSE(auto_health::family_failing(state, TransportFamily::udp, INT64_MIN));
}

}  // namespace
