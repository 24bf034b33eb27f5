#include "core/import/links.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

int verb_link(std::istream& in, std::ostream& out) {
  write_json(out, link_result_json(links::parse_link(read_all(in))));
  return 0;
}

}  // namespace q58_core_tool
