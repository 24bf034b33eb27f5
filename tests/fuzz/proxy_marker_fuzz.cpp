// Any bytes as sysproxy.owner (it lies in the user's folder): the marker reader answers a marker
// or nothing, never crashes, and a marker it accepts writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/model/proxy_marker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto marker = model::read_proxy_marker(text);
  if (!marker) return 0;
  const auto again = model::read_proxy_marker(model::write_proxy_marker(*marker));
  if (!again || *again != *marker) std::abort();
  return 0;
}
