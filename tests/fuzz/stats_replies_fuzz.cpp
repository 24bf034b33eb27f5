// Feeds arbitrary bytes as an engine's statistics reply to both readers: never a crash, and a
// reply that reads is written back and read again as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/json/json.hpp"
#include "desktop/model/engine_stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto vars = engine_stats::parse_xray_vars(body)) {
    json::Writer out;
    engine_stats::write_xray_vars(out, *vars);
    const auto again = engine_stats::parse_xray_vars(out.text());
    if (!again || *again != *vars) std::abort();
  }
  if (const auto snapshot = engine_stats::parse_clash_snapshot(body)) {
    json::Writer out;
    engine_stats::write_clash_snapshot(out, *snapshot);
    const auto again = engine_stats::parse_clash_snapshot(out.text());
    if (!again || *again != *snapshot) std::abort();
  }
  return 0;
}
