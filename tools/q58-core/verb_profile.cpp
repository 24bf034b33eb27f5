// profile: a plain profile.json text in, the profile in its compact form (or the reader's error) out.
#include <iostream>
#include <string>

#include "core/profile_json.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

int verb_profile(std::istream& in, std::ostream& out) {
  auto profile = json::read(read_all(in), profiles::read_profile);
  std::string answer;
  if (profile) {
    profiles::write_profile_compact(*profile, answer);
  } else {
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.string(profile.error().text());
    w.end_object();
    answer = w.take();
  }
  out << answer << "\n";
  return 0;
}

}  // namespace q58_core_tool
