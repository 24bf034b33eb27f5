// speed-verdict: one speed diagnosis's measurements (as the diagnosis writes them) in, its verdict
// out. A record that does not read answers {"error":<the reader's message>} with exit status 1.
#include <iostream>

#include "core/base/json/reader.hpp"
#include "core/checks/speed_verdict.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_speed_verdict(std::istream& in, std::ostream& out) {
  const auto measurements = json::read(read_all(in), speedtest::read_measurements);
  if (!measurements) {
    json::Writer w;
    write_text_object(w, "error", measurements.error().text());
    print_line(out, w);
    return 1;
  }
  out << speedtest::verdict_json(speedtest::speed_verdict(*measurements)) << "\n";
  return 0;
}

}  // namespace q58_core_tool
