// profile: a plain profile.json text in, the profile in its compact form (or the reader's error) out.
#include <iostream>
#include <string>

#include "core/model/profile_json.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_profile(std::istream& in, std::ostream& out) {
  auto profile = json::read(read_all(in), model::read_profile);
  if (!profile) {
    json::Writer w;
    write_text_object(w, "error", profile.error().text());
    print_line(out, w);
    return 0;
  }
  std::string answer;
  model::write_profile_compact(*profile, answer);
  out << answer << "\n";
  return 0;
}

}  // namespace q58_core_tool
