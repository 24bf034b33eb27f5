// The node and refusal forms the link verbs print. Keys follow the record's field order.
#include <fmt/format.h>

#include <iterator>

#include "core/links.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

OrderedJson node_json(const Node& node) {
  OrderedJson j = OrderedJson::object();
  j["id"] = node.id;
  j["name"] = node.name;
  if (node.country) j["country"] = *node.country;
  j["protocol"] = node.protocol;
  j["transport"] = node.transport;
  j["security"] = node.security;
  j["address"] = node.address;
  j["port"] = node.port;
  j["outbound"] = OrderedJson(node.outbound);
  if (!node.extraOutbounds.empty()) {
    OrderedJson extra = OrderedJson::array();
    for (const json::Value& o : node.extraOutbounds) extra.push_back(OrderedJson(o));
    j["extraOutbounds"] = std::move(extra);
  }
  // Links and WireGuard files never carry a balancer or panel; those come with complete configurations.
  if (node.multiplier) j["multiplier"] = std::stod(fmt::format("{}", *node.multiplier));  // shortest float text
  if (node.section) j["section"] = *node.section;
  if (node.description) j["description"] = *node.description;
  j["local"] = node.local;
  return j;
}

OrderedJson skipped_json(const Skipped& s) {
  return OrderedJson{{"name", s.name}, {"reason", s.reason}, {"code", s.code}};
}

OrderedJson link_result_json(const links::LinkResult& r) {
  if (r) return node_json(*r);
  const LinkRefusal& refusal = r.error();
  const std::string code = links::reason_code(refusal.message);
  return OrderedJson{{"refusal", {{"name", refusal.name}, {"message", refusal.message}, {"code", code}}}};
}

std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

void write_json(std::ostream& out, const OrderedJson& j) {
  out << j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) << "\n";
}

}  // namespace q58_core_tool
