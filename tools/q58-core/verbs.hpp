#pragma once
// Each verb reads its input from `in` and writes its answer to `out`; it returns the exit status.
#include <iosfwd>
#include <string_view>

namespace q58_core_tool {

using VerbFn = int (*)(std::istream& in, std::ostream& out);

struct Verb {
  std::string_view name;
  std::string_view input;  // what standard input holds, for `help`
  VerbFn run;
};

int verb_version(std::istream& in, std::ostream& out);
int verb_dns(std::istream& in, std::ostream& out);
int verb_rule(std::istream& in, std::ostream& out);
int verb_redact(std::istream& in, std::ostream& out);

}  // namespace q58_core_tool
