// Hostile nodes for the xray builder: a JSON document read as {"outbound", "members", "extra"}
// (any of them any JSON value), plus a provider's configuration {"outbounds", "routing", "dns",
// "sniffing", "inbounds", "target"} for the merge. The builds (xray, merge, tester) never throw or
// crash; a document that is built writes as text; certificate bytes never break the DER walk.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json/reader.hpp"
#include "core/engines/common/certpin.hpp"
#include "core/engines/common/server_hosts.hpp"
#include "core/engines/xray/tester.hpp"
#include "core/engines/xray/xray.hpp"
#include "core/engines/xray/xray_merge.hpp"
#include "core/engines/xray/xray_normalize.hpp"
#include "core/engines/xray/xray_parts.hpp"

namespace {

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)certpin::spki_sha256(std::span(data, size));
  (void)certpin::read_der_element(std::span(data, size));

  const auto parsed = json::parse_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const json::Value& v = *parsed;

  Node node;
  node.address = "a.example";
  node.outbound = member(v, "outbound") ? *member(v, "outbound") : v;
  if (const json::Value* extra = member(v, "extra"); extra && extra->is_array())
    node.extraOutbounds.assign(extra->begin(), extra->end());
  if (const json::Value* members = member(v, "members"); members && members->is_array()) {
    node.balancer = Balancer{};
    node.balancer->outbounds.assign(members->begin(), members->end());
  }
  (void)server_hosts::list_direct_server_hosts(node);
  (void)server_hosts::uses_reality_security(node.outbound.tree());

  // A pin for the name most inputs use, so injection runs on hostile stream settings too.
  const options::PinMap pins{{"a.example@a.example:443", std::string(64, 'a')}};
  json::Value copy = node.outbound.tree();
  xray::normalize_xray_outbound(copy, pins);
  xray::apply_ip_strategy(copy, options::IpMode::dual);

  options::XrayOptions o;
  o.route.mode = static_cast<options::RoutingMode>(size % 6);
  o.dnsPort = 10853;
  o.remoteDns = *dns::parse_dns_server("https://dns.example/dns-query");
  o.directDns = *dns::parse_dns_server("77.88.8.8");
  o.pins = pins;
  if (const auto doc = xray::build_xray_config(node, o)) (void)json::write_compact(*doc);

  (void)json::write_compact(tester::build_test_config({{&node, 20000}}, o.directDns, {"u", "p"}, pins));

  PanelConfig panel;
  if (const json::Value* outbounds = member(v, "outbounds"); outbounds && outbounds->is_array())
    panel.outbounds.assign(outbounds->begin(), outbounds->end());
  if (const json::Value* routing = member(v, "routing")) panel.routing = *routing;
  if (const json::Value* dns = member(v, "dns")) panel.dns = *dns;
  if (const json::Value* sniffing = member(v, "sniffing")) panel.sniffing = *sniffing;
  // Inbound i of a text tag gets kind i mod 3: proxy, dns, other.
  if (const json::Value* inbounds = member(v, "inbounds"); inbounds && inbounds->is_array())
    for (const json::Value& tag : *inbounds)
      if (tag.is_string()) {
        panel.inboundTags.push_back(tag.get<std::string>());
        panel.inbounds.push_back({tag.get<std::string>(), static_cast<InboundKind>(panel.inbounds.size() % 3)});
      }
  if (const json::Value* target = member(v, "target"); target && target->is_string())
    panel.target = {size % 2 == 0 ? PanelTargetKind::outbound : PanelTargetKind::balancer, target->get<std::string>()};
  o.route.mode = options::RoutingMode::panel;
  o.fragment = options::FragmentRule{{"domain:slow.example"}, "tlshello", "100-200", "10-20"};
  (void)json::write_compact(xray::merge_imported_xray_config(node, panel, o));
  return 0;
}
