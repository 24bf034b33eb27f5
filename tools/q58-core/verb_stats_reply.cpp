// stats-reply xray|clash: an engine's statistics reply in, the record the poller reads out.
#include <iostream>
#include <iterator>
#include <string>

#include "core/base/json/json.hpp"
#include "desktop/model/engine_stats.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

// Parses the whole input with the parser that kind selects and prints one line: the record, or
// {"error":text} when parsing fails. A failed parse still returns 0, so callers must inspect the
// line.
int verb_stats_reply(std::string_view kind, std::istream& in, std::ostream& out) {
  // Checked before reading, so an unknown kind consumes no input and leaves out empty.
  if (kind != "xray" && kind != "clash") {
    std::cerr << "q58-core: stats-reply takes xray or clash\n";
    return 2;
  }
  const std::string body(std::istreambuf_iterator<char>(in), {});
  json::Writer w;
  auto fail = [&](const json::Error& e) { write_text_object(w, "error", e.text()); };
  if (kind == "xray") {
    if (auto vars = engine_stats::parse_xray_vars(body))
      engine_stats::write_xray_vars(w, *vars);
    else
      fail(vars.error());
  } else {
    // Only clash can reach this branch, as the check at the top returned for other kinds.
    if (auto snapshot = engine_stats::parse_clash_snapshot(body))
      engine_stats::write_clash_snapshot(w, *snapshot);
    else
      fail(snapshot.error());
  }
  print_line(out, w);
  return 0;
}

}  // namespace q58_core_tool
