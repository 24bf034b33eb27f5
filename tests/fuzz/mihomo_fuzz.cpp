// Hostile outbound JSON and rule texts for the mihomo builder: nothing may throw, crash or read out
// of bounds; a conversion answers a proxy with its name or a refusal, and the rendered text is JSON
// that mihomo's YAML reader takes as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engines/mihomo/mihomo.hpp"

namespace {

// mihomo reads the text as YAML. Compact JSON stays one flow mapping there when every character
// is one YAML takes raw without reading a line break, and every key's colon stands at most 1024
// characters after its opening quote (counted here in bytes, which is stricter).
bool readable_as_yaml(std::string_view text) {
  bool in_string = false;
  std::size_t string_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = length == 1 ? c : c & (0x7f >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 2) return false;
      cp = (cp << 6) | (next & 0x3f);
    }
    const bool printable = (cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xd7ff && cp != 0x2028 && cp != 0x2029) ||
                           (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
    if (!printable) return false;
    if (in_string && c == '\\') {
      i += 2;  // JSON escapes are ASCII
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      if (in_string) string_start = i;
    } else if (!in_string && c == ':' && i - string_start > 1024) {
      return false;
    }
    i += length;
  }
  return !in_string;
}

}  // namespace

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
    if (!readable_as_yaml(rendered)) __builtin_trap();
  }
  // Any tree renders, whatever its shape, and stays readable as YAML.
  if (!readable_as_yaml(mihomo::render_mihomo_config_text(json::Value{{"dns", {{"nameserver-policy", outbound}}}})))
    __builtin_trap();
  if (!readable_as_yaml(mihomo::render_mihomo_config_text(outbound))) __builtin_trap();
  return 0;
}
