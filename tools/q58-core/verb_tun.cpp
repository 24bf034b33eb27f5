// q58-core tun: TunOptions in their pipe JSON form in, the sing-box TUN front document out.
#include <iostream>

#include "core/base/json/reader.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "core/model/options.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_tun(std::istream& in, std::ostream& out) {
  const auto options = json::read(read_all(in), options::read_tun_options);
  if (!options) {
    std::cerr << "q58-core tun: " << options.error().text() << "\n";
    return 1;
  }
  out << json::write_compact(singbox::build_singbox_tun_config(*options)) << "\n";
  return 0;
}

}  // namespace q58_core_tool
