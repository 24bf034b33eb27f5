#include <vector>

#include "core/import/links.hpp"
#include "core/import/wireguard.hpp"
#include "core/model/node_json.hpp"
#include "core/model/profile_json.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

// The whole input is one configuration; its node is named after the endpoint, a refusal "WireGuard".
int verb_wireguard(std::istream& in, std::ostream& out) {
  std::vector<Node> nodes;
  std::vector<Skipped> skipped;
  auto conf = wireguard::parse_wireguard_conf(read_all(in));
  if (conf) conf = wireguard::check_required_wireguard_fields(std::move(*conf));
  if (conf)
    nodes.push_back(wireguard::convert_wireguard_conf(*conf, ""));
  else
    skipped.push_back(links::new_skipped("WireGuard", std::move(conf.error())));
  json::Writer w;
  w.begin_object();
  model::write_nodes_field(w, nodes);
  model::serialize_skipped_list(w, skipped);
  w.end_object();
  print_line(out, w);
  return 0;
}

}  // namespace q58_core_tool
