// Hostile WireGuard configuration files: no crash, no out-of-bounds read, writable JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/import/wireguard.hpp"

// Each stage takes only what the one before let through, so most random input ends at one of the
// two early returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto conf = wireguard::parse_wireguard_conf(input);
  if (!conf) return 0;
  auto checked = wireguard::check_required_wireguard_fields(std::move(*conf));
  if (!checked) return 0;
  // Also hostile: the input's first 32 bytes, less when shorter.
  const Node node = wireguard::convert_wireguard_conf(*checked, input.substr(0, 32));
  (void)json::Value::parse(node.outbound.text()).dump();
  return 0;
}
