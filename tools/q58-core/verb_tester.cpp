// q58-core tester: {"nodes":[…],"ports":[…],"dns":…,"auth":…} in, the tester document out.
//
// Nodes take the xray verb's node form. Port i is the entrance of node i (20000 + i when the list
// is shorter); "dns" is one DNS server text ("77.88.8.8"); "auth" is {"user","pass"} (empty texts
// when absent); "pins" is {pin key: certificate digest}.
#include <iostream>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/engines/xray/tester.hpp"
#include "tools/q58-core/engine_input.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {
namespace {

constexpr std::uint32_t kFirstDefaultPort = 20000;

std::vector<std::uint16_t> read_ports(const json::Value& input, std::size_t count) {
  std::vector<std::uint16_t> ports;
  const json::Value list = input.is_object() && input.contains("ports") ? input["ports"] : json::Value::array();
  if (!list.is_array()) throw InputError{"ports: expected an array"};
  for (std::size_t i = 0; i < count; ++i) {
    if (i < list.size()) {
      const auto port = read_port(json::Value{{"port", list[i]}}, "port");
      if (!port) throw InputError{"ports: expected a port"};
      ports.push_back(*port);
    } else {
      ports.push_back(static_cast<std::uint16_t>((kFirstDefaultPort + i) % 65536));
    }
  }
  return ports;
}

}  // namespace

int verb_tester(std::istream& in, std::ostream& out) {
  const auto input = json::parse_value(read_all(in));
  if (!input) {
    std::cerr << "q58-core tester: " << input.error().text() << "\n";
    return 1;
  }
  try {
    if (!input->is_object()) throw InputError{"expected an object"};
    const json::Value list = input->contains("nodes") ? (*input)["nodes"] : json::Value::array();
    if (!list.is_array()) throw InputError{"nodes: expected an array"};
    std::vector<Node> nodes;
    for (const json::Value& n : list) nodes.push_back(read_node(n));
    const std::vector<std::uint16_t> ports = read_ports(*input, nodes.size());
    std::vector<tester::TestServer> servers;
    for (std::size_t i = 0; i < nodes.size(); ++i) servers.emplace_back(&nodes[i], ports[i]);
    const dns::DnsServer dns = read_dns(*input, "dns", "77.88.8.8");
    const options::LocalAuth auth = read_auth(*input, "auth").value_or(options::LocalAuth{});
    out << json::write_compact(tester::build_test_config(servers, dns, auth, read_pins(*input))) << "\n";
    return 0;
  } catch (const InputError& e) {
    std::cerr << "q58-core tester: " << e.message << "\n";
  } catch (const json::Value::exception& e) {
    std::cerr << "q58-core tester: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace q58_core_tool
