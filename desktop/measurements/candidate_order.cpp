/*
 * Ranks candidates in three steps for the automatic choice and inserts a node at the front of a
 * list.
 */
#include "desktop/measurements/candidate_order.hpp"

#include <utility>

namespace measurements {

void prepend_node(std::vector<Node>& nodes, Node node) { nodes.insert(nodes.begin(), std::move(node)); }

bool auto_select_order(const PingMap& pings, const Node& a, const Node& b,
                       const measurements::ProbeVerdictLookup& verdict) {
  const auto rank = [&](const Node& n) {
    const auto ping = pings.find(n.id);
    if (ping == pings.end() || !ping->second) return 2;
    const auto probe = verdict ? verdict(n.id) : std::nullopt;
    // A failed probe ranks 1 like an untested location; equal ranks compare false both ways.
    return probe == measurements::ProbeVerdict::ok ? 0 : 1;
  };
  return rank(a) < rank(b);
}

}  // namespace measurements
