#include "core/import/links.hpp"
#include "core/import/wireguard.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

// The whole input is one configuration; its node is named after the endpoint, a refusal "WireGuard".
int verb_wireguard(std::istream& in, std::ostream& out) {
  OrderedJson nodes = OrderedJson::array();
  OrderedJson skipped = OrderedJson::array();
  auto conf = wireguard::parse_wireguard_conf(read_all(in));
  if (conf) conf = wireguard::check_required_wireguard_fields(std::move(*conf));
  if (conf)
    nodes.push_back(node_json(wireguard::convert_wireguard_conf(*conf, "")));
  else
    skipped.push_back(skipped_json(links::new_skipped("WireGuard", std::move(conf.error()))));
  write_json(out, OrderedJson{{"nodes", std::move(nodes)}, {"skipped", std::move(skipped)}});
  return 0;
}

}  // namespace q58_core_tool
