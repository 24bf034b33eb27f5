// Pasted texts, deep links, routing links and feed documents all come from outside: any bytes
// must give a result or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/checks/manifest.hpp"
#include "core/checks/status_feed.hpp"
#include "core/import/deeplink.hpp"
#include "core/import/routing_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)deeplink::parse_deep_link(input);
  (void)deeplink::extract_import_link(input);
  (void)routing_import::parse_routing_import_link(input);
  (void)status_feed::parse_status_feed(input, "en", 1'767'225'600'000);
  (void)status_feed::parse_iso_utc(input);
  (void)status_feed::read_whats_new(input);
  (void)manifest::compare_versions(input, input.substr(size / 2));
  return 0;
}
