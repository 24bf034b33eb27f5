// Hostile outbound JSON and rule texts for the mihomo builder: nothing may throw, crash or read out
// of bounds; a conversion answers a proxy with its name or a refusal, and the rendered text is JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engines/mihomo/mihomo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text(input);

  (void)mihomo::domain_rule(text);
  (void)mihomo::ip_rule(text);
  (void)mihomo::is_rule_payload(text);

  const json::Value outbound = json::Value::parse(input, nullptr, false);
  if (outbound.is_discarded()) return 0;
  if (const auto proxy = mihomo::mihomo_proxy_from_server(outbound, "proxy", options::IpMode::dual)) {
    if (proxy->at("name") != "proxy") __builtin_trap();
  } else if (proxy.error().empty()) {
    __builtin_trap();
  }
  (void)mihomo::mihomo_xhttp_opts(outbound);

  Node node;
  node.address = text;
  node.outbound = outbound;
  if (outbound.is_array()) node.balancer = Balancer{.outbounds = outbound.get<std::vector<json::Value>>()};
  mihomo::MihomoOptions o;
  o.route.mode = options::RoutingMode::smart;
  o.route.customProxy = {text, "domain:" + text};
  o.route.customDirect = {"regexp:" + text, "full:" + text};
  if (const auto config = mihomo::build_mihomo_config(node, o)) {
    const std::string rendered = mihomo::render_mihomo_config_text(*config);
    if (json::Value::parse(rendered, nullptr, false).is_discarded()) __builtin_trap();
  }
  // Any tree renders, whatever its shape.
  (void)mihomo::render_mihomo_config_text(json::Value{{"dns", {{"nameserver-policy", outbound}}}});
  return 0;
}
