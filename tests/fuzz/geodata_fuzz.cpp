// Feeds arbitrary bytes to the geodata reader as a whole file and as single entries, and as the
// lines of a rule-set folder listing to the rule-set index over the codes the bytes hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  rules::GeodataIndex offered;
  offered.geosite = {"google", "cn"};
  offered.geoip = {"ru"};
  if (auto codes = geodata::list_geo_codes(bytes)) {
    offered.geosite.insert(codes->begin(), codes->end());
    offered.geoip.insert(codes->begin(), codes->end());
  }
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    names.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  const rules::GeodataIndex index = geodata::rule_set_index(names, offered);
  for (const std::string& name : index.geosite)
    if (!offered.geosite.contains(std::string_view(name).substr(0, name.find('@')))) __builtin_trap();
  for (const std::string& code : index.geoip)
    if (!offered.geoip.contains(code)) __builtin_trap();
  return 0;
}
