#pragma once
// Locations as the probe configuration sees them: a location that balances over several member
// outbounds is probed through each member, every copy reporting under the location's id.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/import/subscription/xray_import.hpp"
#include "core/model/node.hpp"

namespace measurements {

// Walks the test nodes of a list of locations in order: one per location without members, else
// one per object member (at most subscription::MAX_EXPANDED_MEMBERS). The list must outlive it.
class TestNodeWalk {
 public:
  explicit TestNodeWalk(std::span<const Node> nodes) : nodes_(nodes) {}
  std::optional<Node> next();

 private:
  std::span<const Node> nodes_;
  std::size_t at_ = 0;
  subscription::ExpandedOutbounds members_;
  bool in_members_ = false;
};

TestNodeWalk expand_test_nodes(std::span<const Node> nodes);
// The rest of the walk as a vector (room for at least four).
std::vector<Node> collect_nodes(TestNodeWalk walk);

}  // namespace measurements
