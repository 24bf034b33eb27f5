/*
 * Passes the whole input through redact_secrets and adds no line break.
 */
#include <ostream>

#include "core/checks/redact.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_redact(std::istream& in, std::ostream& out) {
  out << redact::redact_secrets(read_all(in));
  return 0;
}

}  // namespace q58_core_tool
