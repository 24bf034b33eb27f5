/*
 * Checks the comparator that ranks locations for automatic choice, and the helper that puts a node
 * at the front of a list. The ranking tests give a recorder some verdicts, pass its lookup to the
 * comparator inside a stable sort, and compare the resulting order of ids. The recorder also
 * remembers which ids were asked about.
 */
#include "desktop/measurements/candidate_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/base/stable_sort.hpp"
#include "fakes/recording_probe_verdicts.hpp"

// C leads because it alone has both a ping and an ok verdict. A and E tie, so A (120) stays ahead
// of E (80): the size of the ping does not count. B and D tie as well and keep their input order.
TEST(AutoSelectOrder, PingedFirstThenVerified) {
  fakes::RecordingProbeVerdicts verdicts;
  verdicts.set("A", measurements::ProbeVerdict::failed);
  verdicts.set("C", measurements::ProbeVerdict::ok);
  verdicts.set("B", measurements::ProbeVerdict::ok);  // ignored: its ping failed
  const measurements::PingMap pings = {{"A", 120u}, {"B", std::nullopt}, {"C", 300u}, {"E", 80u}};
  auto node = [](std::string id) {
    Node n;
    n.id = std::move(id);
    return n;
  };
  // D has no ping entry at all; E answered but has no verdict (counts as not ok).
  std::vector<Node> nodes = {node("A"), node("B"), node("C"), node("D"), node("E")};
  ordering::stable_sort_by(nodes, std::identity{}, [&](const Node& a, const Node& b) {
    return measurements::auto_select_order(pings, a, b, verdicts.lookup());
  });
  std::vector<std::string> ids;
  for (const Node& n : nodes) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "A", "E", "B", "D"}));
  // A strict ordering must never put an element before its equal, or sorting with it is undefined.
  EXPECT_FALSE(measurements::auto_select_order(pings, node("A"), node("A"), verdicts.lookup()));
  // The verdict is asked only for locations that answered their ping.
  for (const std::string& asked : verdicts.asked()) EXPECT_NE(asked, "B");
  // Without this line the loop above would also pass on an empty record.
  EXPECT_NE(std::ranges::find(verdicts.asked(), "C"), verdicts.asked().end());
}

TEST(AutoSelectOrder, TheSpecifiedThree) {
  fakes::RecordingProbeVerdicts verdicts;
  verdicts.set("A", measurements::ProbeVerdict::failed);
  verdicts.set("C", measurements::ProbeVerdict::ok);
  const measurements::PingMap pings = {{"A", 50u}, {"B", std::nullopt}, {"C", 90u}};
  std::vector<Node> nodes(3);
  nodes[0].id = "A";
  nodes[1].id = "B";
  nodes[2].id = "C";
  ordering::stable_sort_by(nodes, std::identity{}, [&](const Node& a, const Node& b) {
    return measurements::auto_select_order(pings, a, b, verdicts.lookup());
  });
  // C wins with 90 against A's 50, as its verdict is ok.
  EXPECT_EQ(nodes[0].id, "C");
  EXPECT_EQ(nodes[1].id, "A");
  EXPECT_EQ(nodes[2].id, "B");
}

TEST(PrependNode, GoesToTheFront) {
  std::vector<Node> nodes;
  Node a, b, c;
  a.id = "a";
  b.id = "b";
  c.id = "c";
  measurements::prepend_node(nodes, a);
  measurements::prepend_node(nodes, b);
  measurements::prepend_node(nodes, c);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, "c");
  EXPECT_EQ(nodes[1].id, "b");
  EXPECT_EQ(nodes[2].id, "a");
}
