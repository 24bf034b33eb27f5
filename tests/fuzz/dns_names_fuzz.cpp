// The query names of DNS client events, as any local program can make the system's resolver see
// them: the reading must never crash, and what the normalisation accepts must be a plain lower-case
// host name that normalises to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/base/text.hpp"
#include "service/state/dns_trace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = svc_state::read_query_name(std::span<const std::uint8_t>(data, size));
  if (!text::is_valid_utf8(name)) std::abort();
  const auto normal = svc_state::normalize_query_name(name);
  if (!normal) return 0;
  if (normal->size() > svc_state::kMaxNameChars || normal->find('.') == std::string::npos || normal->back() == '.') {
    std::abort();
  }
  for (char c : *normal) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) std::abort();
  }
  if (svc_state::normalize_query_name(*normal) != normal) std::abort();
  return 0;
}
