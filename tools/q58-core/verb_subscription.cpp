#include <ostream>
#include <streambuf>

#include "core/base/json/members.hpp"
#include "core/import/subscription/subscription.hpp"
#include "core/model/node_json.hpp"
#include "core/model/profile_json.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

namespace {

// The whole input in a buffer of its own size when the input can tell it (a file), so a large
// body is held once and without slack while it is parsed.
std::string read_body(std::istream& in) {
  std::string body;
  std::streambuf& buf = *in.rdbuf();
  const auto here = buf.pubseekoff(0, std::ios::cur, std::ios::in);
  const auto end = buf.pubseekoff(0, std::ios::end, std::ios::in);
  if (here != -1 && end != -1 && buf.pubseekpos(here, std::ios::in) == here && end >= here)
    body.reserve(static_cast<std::size_t>(end - here));
  char chunk[1 << 16];
  for (std::streamsize n; (n = buf.sgetn(chunk, sizeof chunk)) > 0;) body.append(chunk, static_cast<std::size_t>(n));
  if (body.capacity() > body.size() + body.size() / 4) body.shrink_to_fit();
  return body;
}

}  // namespace

// The whole input is one subscription body. The answer is written a node at a time rather than
// built as one text: beside ten thousand servers that text would double what the import holds.
int verb_subscription(std::istream& in, std::ostream& out) {
  const subscription::ParsedSubscription parsed = subscription::parse_subscription_body_in_place(read_body(in));
  json::Writer head;
  head.begin_object();
  head.key("nodes");
  head.begin_array();
  out << head.text();
  for (std::size_t i = 0; i < parsed.nodes.size(); ++i) {
    json::Writer node;
    model::write_node(node, parsed.nodes[i]);
    if (i > 0) out << ',';
    out << node.text();
  }
  // The members after "nodes", as the same compact writer puts them behind it.
  json::Writer rest;
  rest.begin_object();
  model::serialize_skipped_list(rest, parsed.skipped);
  json::json_field_string_list(rest, "notices", parsed.notices);
  rest.end_object();
  out << "]," << std::string_view(rest.text()).substr(1) << "\n";
  return 0;
}

}  // namespace q58_core_tool
