// Hostile command-line texts for the service program's splitter: nothing may crash or read out of
// bounds, and the arguments it gives, quoted again behind a plain program name, split back to the
// same arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/command_line.hpp"
#include "service/base/command_line_split.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = svc_base::split_command_line(text);
  std::string again = "p";
  for (const std::string& a : args) again += " " + command_line::quote(a);
  if (svc_base::split_command_line(again) != args) std::abort();
  return 0;
}
