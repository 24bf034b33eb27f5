#include <iterator>
#include <ostream>
#include <string>

#include "core/redact.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

int verb_redact(std::istream& in, std::ostream& out) {
  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  out << redact::redact_secrets(input);
  return 0;
}

}  // namespace q58_core_tool
