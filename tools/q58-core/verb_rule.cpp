// q58-core rule: one routing rule text in, its normalised form out.
#include <iostream>

#include "core/routing/rules.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

int verb_rule(std::istream& in, std::ostream& out) {
  const rules::RuleKind kind = rules::parse_rule(read_all(in));
  if (const auto* d = std::get_if<rules::Domain>(&kind)) {
    write_json(out, OrderedJson{{"domain", d->text}});
  } else if (const auto* i = std::get_if<rules::Ip>(&kind)) {
    write_json(out, OrderedJson{{"ip", i->text}});
  } else {
    write_json(out, OrderedJson{{"invalid", true}});
  }
  return 0;
}

}  // namespace q58_core_tool
