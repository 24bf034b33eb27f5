// profile: a plain profile.json text in, the profile in its compact form (or the reader's error) out.
#include <iostream>
#include <string>

#include "core/model/profile_json.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

int verb_profile(std::istream& in, std::ostream& out) {
  auto profile = json::read(read_all(in), model::read_profile);
  if (!profile) {
    write_json(out, OrderedJson{{"error", profile.error().text()}});
    return 0;
  }
  std::string answer;
  model::write_profile_compact(*profile, answer);
  out << answer << "\n";
  return 0;
}

}  // namespace q58_core_tool
