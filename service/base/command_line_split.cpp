/*
 * Hands the text to command_line::split and keeps only its args.
 */
#include "service/base/command_line_split.hpp"

#include "core/base/command_line.hpp"

namespace svc_base {

std::vector<std::string> split_command_line(std::string_view text) { return command_line::split(text).args; }

}  // namespace svc_base
