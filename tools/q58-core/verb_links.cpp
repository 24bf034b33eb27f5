/*
 * Pulls the results from the pasted text one by one and prints each, node or refusal, before
 * taking the next.
 */
#include "core/import/links.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_links(std::istream& in, std::ostream& out) {
  const std::string text = read_all(in);
  links::PastedLinks results = links::parse_pasted_links(text);
  while (auto r = results.next()) {
    json::Writer w;
    write_link_result(w, *r);
    print_line(out, w);
  }
  return 0;
}

}  // namespace q58_core_tool
