// q58-core rule: one routing rule text in, its normalised form out.
#include <iostream>

#include "core/base/json/members.hpp"
#include "core/routing/rules.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_rule(std::istream& in, std::ostream& out) {
  const rules::RuleKind kind = rules::parse_rule(read_all(in));
  json::Writer w;
  // The key tells the kind and the value is the parsed text. Whatever is neither Domain nor Ip
  // prints as invalid, so a new alternative needs its own branch. The status is 0 in all three
  // cases.
  if (const auto* d = std::get_if<rules::Domain>(&kind)) {
    write_text_object(w, "domain", d->text);
  } else if (const auto* i = std::get_if<rules::Ip>(&kind)) {
    write_text_object(w, "ip", i->text);
  } else {
    w.begin_object();
    json::json_field_bool(w, "invalid", true);
    w.end_object();
  }
  print_line(out, w);
  return 0;
}

}  // namespace q58_core_tool
