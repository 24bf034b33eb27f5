#pragma once
// Windows command-line splitting, as CommandLineToArgvW does it: the service table stores one
// command-line text per service, and both the service and its supervisor read it the same way.
#include <string>
#include <string_view>
#include <vector>

namespace command_line {

struct Split {
  std::string program;             // ends at the first blank or tab outside double quotes
  std::vector<std::string> args;   // the rest, by the argument rules
  bool operator==(const Split&) const = default;
};

// Never fails: every text splits into some program and arguments.
Split split(std::string_view text);

// Quotes an argument so that split() gives it back unchanged.
std::string quote(std::string_view arg);

}  // namespace command_line
