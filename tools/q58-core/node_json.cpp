// The node and refusal forms the link verbs print. Keys follow the record's field order.
#include <fmt/format.h>

#include <iterator>

#include "core/links.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

namespace {

OrderedJson array_json(const std::vector<json::Value>& values) {
  OrderedJson a = OrderedJson::array();
  for (const json::Value& v : values) a.push_back(OrderedJson(v));
  return a;
}

void put_optional(OrderedJson& j, const char* key, const std::optional<json::Value>& v) {
  if (v) j[key] = OrderedJson(*v);
}

OrderedJson balancer_json(const Balancer& b) {
  OrderedJson j = OrderedJson::object();
  j["outbounds"] = array_json(b.outbounds);
  j["selector"] = b.selector;
  put_optional(j, "strategy", b.strategy);
  if (b.fallbackTag) j["fallbackTag"] = *b.fallbackTag;
  put_optional(j, "observatory", b.observatory);
  put_optional(j, "burstObservatory", b.burstObservatory);
  return j;
}

std::string_view inbound_kind_name(InboundKind kind) {
  switch (kind) {
    case InboundKind::proxy: return "proxy";
    case InboundKind::dns: return "dns";
    case InboundKind::other: return "other";
  }
  return "other";
}

OrderedJson panel_json(const PanelConfig& p) {
  OrderedJson j = OrderedJson::object();
  j["outbounds"] = array_json(p.outbounds);
  j["routing"] = OrderedJson(p.routing);
  put_optional(j, "dns", p.dns);
  put_optional(j, "observatory", p.observatory);
  put_optional(j, "burstObservatory", p.burstObservatory);
  put_optional(j, "sniffing", p.sniffing);
  j["inboundTags"] = p.inboundTags;
  OrderedJson inbounds = OrderedJson::array();
  for (const PanelInbound& i : p.inbounds) inbounds.push_back({{"tag", i.tag}, {"kind", inbound_kind_name(i.kind)}});
  j["inbounds"] = std::move(inbounds);
  j["target"] = {{"kind", p.target.kind == PanelTargetKind::balancer ? "balancer" : "outbound"}, {"tag", p.target.tag}};
  return j;
}

}  // namespace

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
  if (node.balancer) j["balancer"] = balancer_json(*node.balancer);
  if (node.multiplier) j["multiplier"] = std::stod(fmt::format("{}", *node.multiplier));  // shortest float text
  if (node.panel) j["panel"] = panel_json(*node.panel);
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
