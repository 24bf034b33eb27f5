#pragma once
// What a subscription body gives: the servers, the entries refused, the placeholder notices.
#include <string>
#include <vector>

#include "core/model/node.hpp"

namespace subscription {

struct ParsedSubscription {
  std::vector<Node> nodes;
  std::vector<Skipped> skipped;
  std::vector<std::string> notices;  // names of the provider's placeholder entries
};

}  // namespace subscription
