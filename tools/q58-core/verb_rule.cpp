// q58-core rule: one routing rule text in, its normalised form out.
#include <iostream>
#include <iterator>
#include <string>

#include "core/rules.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

int verb_rule(std::istream& in, std::ostream& out) {
  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const rules::RuleKind kind = rules::parse_rule(input);
  json::Value answer;
  if (const auto* d = std::get_if<rules::Domain>(&kind)) {
    answer["domain"] = d->text;
  } else if (const auto* i = std::get_if<rules::Ip>(&kind)) {
    answer["ip"] = i->text;
  } else {
    answer["invalid"] = true;
  }
  out << answer.dump(-1, ' ', false, json::Value::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace q58_core_tool
