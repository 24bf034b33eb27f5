#pragma once
// The service program's arguments as Windows gives them: one command-line text.
#include <string>
#include <string_view>
#include <vector>

namespace svc_base {

// The arguments of a command line by the rules of CommandLineToArgvW, without the program name.
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace svc_base
