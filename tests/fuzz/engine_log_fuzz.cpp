// Feeds arbitrary engine output lines to every reader of engine log text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/checks/dns_watch.hpp"
#include "core/checks/engine_diagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)engine_diagnostics::reclassify_clock_skew(engine_diagnostics::classify_engine_error(line), true, 90'000);
  (void)engine_diagnostics::engine_log_is_noise(line);
  (void)engine_diagnostics::is_route_failure_line(line);
  (void)dns_watch::parse_dns_failure_line(line);
  return 0;
}
