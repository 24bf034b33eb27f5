/*
 * Reads the whole input as one link and prints its node or refusal.
 */
#include "core/import/links.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_link(std::istream& in, std::ostream& out) {
  json::Writer w;
  write_link_result(w, links::parse_link(read_all(in)));
  print_line(out, w);
  return 0;
}

}  // namespace q58_core_tool
