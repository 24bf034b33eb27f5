#pragma once
// Small server records for the store tests: an id that doubles as the name, a protocol, the local
// flag and a private key in the outbound, so a test can tell whether secrets reached the disk; and
// an outbound the engines accept, for the tests and benchmarks that start one.
#include <string>
#include <vector>

#include "core/model/node.hpp"

namespace test_support {

inline Node stored_node(std::string id, std::string protocol, bool local) {
  Node n;
  n.id = std::move(id);
  n.name = n.id;
  n.protocol = std::move(protocol);
  n.local = local;
  json::Value outbound = json::Value::object();
  outbound["settings"]["secretKey"] = "PRIVATE-" + n.id;
  n.outbound = outbound;
  return n;
}

// A VLESS outbound over TLS to `address`, port 443.
inline json::Value vless_outbound(const std::string& address) {
  return json::Value{{"protocol", "vless"},
                     {"settings",
                      {{"vnext",
                        {{{"address", address},
                          {"port", 443},
                          {"users", {{{"id", "5783a3e7-e373-51cd-8642-c83782b807c5"}, {"encryption", "none"}}}}}}}}},
                     {"streamSettings", {{"network", "tcp"}, {"security", "tls"}}}};
}

inline std::vector<std::string> node_ids(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.id);
  return out;
}

}  // namespace test_support
