#include "core/import/subscription/subscription.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

// The whole input is one subscription body.
int verb_subscription(std::istream& in, std::ostream& out) {
  const subscription::ParsedSubscription parsed = subscription::parse_subscription_body(read_all(in));
  OrderedJson nodes = OrderedJson::array();
  for (const Node& n : parsed.nodes) nodes.push_back(node_json(n));
  OrderedJson skipped = OrderedJson::array();
  for (const Skipped& s : parsed.skipped) skipped.push_back(skipped_json(s));
  write_json(out,
             OrderedJson{{"nodes", std::move(nodes)}, {"skipped", std::move(skipped)}, {"notices", parsed.notices}});
  return 0;
}

}  // namespace q58_core_tool
