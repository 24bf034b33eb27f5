#include "core/base/json/members.hpp"
#include "core/import/subscription/subscription.hpp"
#include "core/model/node_json.hpp"
#include "core/model/profile_json.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

// The whole input is one subscription body.
int verb_subscription(std::istream& in, std::ostream& out) {
  const subscription::ParsedSubscription parsed = subscription::parse_subscription_body(read_all(in));
  json::Writer w;
  w.begin_object();
  model::write_nodes_field(w, parsed.nodes);
  model::serialize_skipped_list(w, parsed.skipped);
  json::json_field_string_list(w, "notices", parsed.notices);
  w.end_object();
  print_line(out, w);
  return 0;
}

}  // namespace q58_core_tool
