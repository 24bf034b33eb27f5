/*
 * Checks how locations are ranked by ping and how probe verdicts are kept. Ranking takes its
 * inputs as plain values: a ping map, a health state and the current time. Verdicts live in the
 * application state and are dated by its runtime's clock, which the tests replace with a manual
 * one, so they can age verdicts by exact amounts. The filters and `sort_nodes` then work from the
 * verdicts still valid.
 */
#include "desktop/measurements/ping_table.hpp"

#include <gtest/gtest.h>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/clock.hpp"
#include "support/nodes.hpp"

namespace {

using measurements::ProbeVerdict;

constexpr std::int64_t kWall = 1'700'000'000'000;

// A VLESS node over TLS. Id and name differ, so a test can tell which of the two a function
// returned.
Node location(std::string id) {
  Node n;
  n.id = id;
  n.name = "name-" + id;
  n.protocol = "vless";
  n.security = "tls";
  return n;
}

struct TableEnv {
  // Runs after both members are built, so the manual clock exists when the runtime state that
  // dates the verdicts is put on it.
  TableEnv() { app->runtime = std::make_shared<state::RuntimeState>(clock); }
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kWall);
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
};

std::vector<std::string> ids_of(const std::vector<const Node*>& nodes) {
  std::vector<std::string> out;
  for (const Node* n : nodes) out.push_back(n->id);
  return out;
}

}  // namespace

// B has the shortest delay, 80, but failed a second ago, so it falls behind D (95) and A (120). C
// has no delay and comes last, even after the unhealthy B.
TEST(PingTable, RanksByDelayPresenceThenHealthThenDelay) {
  const std::vector<Node> nodes{location("A"), location("B"), location("C"), location("D")};
  const measurements::PingMap pings{{"A", 120}, {"B", 80}, {"C", std::nullopt}, {"D", 95}};
  auto_health::AutoHealthState health;
  health.failures["B"] = {kWall - 1'000, 1, auto_health::TransportFamily::tls};
  std::vector<const Node*> order{&nodes[0], &nodes[1], &nodes[2], &nodes[3]};
  measurements::sort_by_ping(order, pings, health, kWall);
  EXPECT_EQ(ids_of(order), (std::vector<std::string>{"D", "A", "B", "C"}));
}

TEST(PingTable, EqualKeysKeepTheListOrderAndAnEmptyFailureMapIsNotConsulted) {
  const std::vector<Node> nodes{location("x"), location("y"), location("z"), location("w")};
  // "w" has no entry at all, "z" a failed ping: both rank last, in list order.
  const measurements::PingMap pings{{"x", 50}, {"y", 50}, {"z", std::nullopt}};
  // The starting order is z, w, y, x. The sort must be stable: y stays ahead of x at 50 each, and
  // z ahead of w.
  std::vector<const Node*> order{&nodes[2], &nodes[3], &nodes[1], &nodes[0]};
  measurements::sort_by_ping(order, pings, {}, kWall);
  EXPECT_EQ(ids_of(order), (std::vector<std::string>{"y", "x", "z", "w"}));
}

TEST(PingTable, AVerdictLastsFiveMinutesAndAStaleOneGoesAtTheNextRecording) {
  TableEnv env;
  measurements::record_probe_verdict(*env.app, "old", true);
  env.clock->advance_ms(1'000);
  measurements::record_probe_verdict(*env.app, "new", false);
  // "old" is now 300 s of age and "new" 299 s. Both still count, so the limit of five minutes is
  // inclusive.
  env.clock->advance_ms(299'000);
  EXPECT_EQ(measurements::probe_verdict(*env.app, "old"), ProbeVerdict::ok);
  EXPECT_EQ(measurements::probe_verdict(*env.app, "new"), ProbeVerdict::failed);
  env.clock->advance_ms(2'000);  // old: 302 s, new: 301 s
  EXPECT_EQ(measurements::probe_verdict(*env.app, "old"), std::nullopt);
  EXPECT_EQ(measurements::probe_verdict(*env.app, "new"), std::nullopt);
  EXPECT_EQ(env.app->auto_select->verdicts.lock()->size(), 2u);  // reading does not purge
  // Recording is what purges: the two expired verdicts go and "third" stays, which leaves one.
  measurements::record_probe_verdicts(*env.app, {{"third", true}});
  EXPECT_EQ(env.app->auto_select->verdicts.lock()->size(), 1u);
}

TEST(PingTable, AWallClockSetBackHidesTheVerdictsOfThatSpan) {
  TableEnv env;
  measurements::record_probe_verdict(*env.app, "early", true);
  env.clock->advance_ms(120'000);
  measurements::record_probe_verdict(*env.app, "late", true);
  // "late" now carries a time 60 s in the future and is hidden, while "early" is 60 s old and
  // still valid.
  env.clock->set_now_ms(kWall + 60'000);  // one minute back
  EXPECT_EQ(measurements::probe_verdict(*env.app, "early"), ProbeVerdict::ok);
  EXPECT_EQ(measurements::probe_verdict(*env.app, "late"), std::nullopt);
}

TEST(PingTable, FiltersByVerdict) {
  TableEnv env;
  const std::vector<Node> nodes{location("a"), location("b"), location("c")};
  EXPECT_TRUE(measurements::failed_location_names(*env.app, nodes).empty());
  EXPECT_EQ(test_support::node_ids(measurements::unprobed_nodes(*env.app, nodes)),
            (std::vector<std::string>{"a", "b", "c"}));
  // A failed probe is still a probe, so only b remains unprobed.
  measurements::record_probe_verdicts(*env.app, {{"a", false}, {"c", true}});
  EXPECT_EQ(measurements::failed_location_names(*env.app, nodes), std::vector<std::string>{"name-a"});
  EXPECT_EQ(test_support::node_ids(measurements::unprobed_nodes(*env.app, nodes)), std::vector<std::string>{"b"});
  EXPECT_TRUE(measurements::ping_flag({{"a", true}}, nodes[0]));
  EXPECT_FALSE(measurements::ping_flag({{"a", true}}, nodes[1]));
}

TEST(PingTable, SortNodesPutsPassedProbesFirstAmongAnsweredPings) {
  TableEnv env;
  std::vector<Node> nodes{location("a"), location("b"), location("c"), location("d")};
  measurements::record_probe_verdicts(*env.app, {{"b", true}, {"d", true}, {"a", false}});
  const measurements::PingMap pings{{"a", 10}, {"b", 20}, {"c", 30}, {"d", std::nullopt}};
  // b passed and goes first despite its 20. A failed verdict and a missing one rank alike, so a
  // (10) and c (30) follow by delay. d passed too, but without a ping it stays last.
  measurements::sort_nodes(nodes, pings, measurements::verdict_lookup(*env.app));
  EXPECT_EQ(test_support::node_ids(nodes), (std::vector<std::string>{"b", "a", "c", "d"}));
}

TEST(PingTable, AFailingFamilyRanksAfterHealthyOnesAndBeforeCoolingServers) {
  Node tls1 = location("t1");
  Node reality = location("r1");
  reality.security = "reality";
  Node udp = location("h1");
  udp.protocol = "hysteria2";
  const std::vector<Node> nodes{tls1, reality, udp};
  const measurements::PingMap pings{{"t1", 30}, {"r1", 90}, {"h1", 10}};
  auto_health::AutoHealthState health;
  // Two other TLS servers failed a minute ago: the family is failing; h1 itself cools down.
  health.failures["fx"] = {kWall - 60'000, 1, auto_health::TransportFamily::tls};
  health.failures["fy"] = {kWall - 60'000, 1, auto_health::TransportFamily::tls};
  health.failures["h1"] = {kWall - 1'000, 1, auto_health::TransportFamily::udp};
  // The key compares ping presence, then health, then delay, smaller first. t1 is healthy itself
  // but its family is failing, hence the 1. So r1 leads with 90, and h1 comes last despite its 10.
  EXPECT_EQ(measurements::ping_rank_key(tls1, pings, health, kWall), (measurements::PingRankKey{0, 1, 30}));
  std::vector<const Node*> order{&nodes[0], &nodes[1], &nodes[2]};
  measurements::sort_by_ping(order, pings, health, kWall);
  EXPECT_EQ(ids_of(order), (std::vector<std::string>{"r1", "t1", "h1"}));
}
