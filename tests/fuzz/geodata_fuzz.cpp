// Feeds arbitrary bytes to the geodata reader as a whole file and as single entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/checks/geodata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)geodata::list_geo_codes(bytes);
  (void)geodata::read_geosite_entry(bytes);
  (void)geodata::read_geoip_entry(bytes);
  geodata::GeoReader r{bytes};
  while (true) {
    auto f = geodata::read_geo_field(r);
    if (!f || !*f) break;
    if ((*f)->wire == geodata::GeoWire::bytes) {
      (void)geodata::read_geosite_entry((*f)->bytes);
      (void)geodata::read_geoip_entry((*f)->bytes);
    }
  }
  return 0;
}
