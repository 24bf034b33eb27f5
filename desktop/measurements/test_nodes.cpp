#include "desktop/measurements/test_nodes.hpp"

#include <algorithm>

namespace measurements {

std::optional<Node> TestNodeWalk::next() {
  while (at_ < nodes_.size()) {
    const Node& location = nodes_[at_];
    if (!in_members_) {
      members_ = subscription::ExpandedOutbounds{&location};
      in_members_ = true;
    }
    if (auto member = subscription::next_expanded_outbound_node(members_)) return member;
    in_members_ = false;
    ++at_;
    // A location whose walk yielded nothing (no balancer, or no usable member) is probed as it is.
    if (members_.yielded == 0) return location;
  }
  return std::nullopt;
}

TestNodeWalk expand_test_nodes(std::span<const Node> nodes) { return TestNodeWalk(nodes); }

std::vector<Node> collect_nodes(TestNodeWalk walk) {
  std::vector<Node> out;
  out.reserve(4);
  while (auto node = walk.next()) out.push_back(std::move(*node));
  return out;
}

}  // namespace measurements
