#pragma once
// What the XDG stand-ins (the link-scheme handler, the autostart entry) share when they write
// Desktop Entry files: the quoting of the program in an Exec key, and a file replaced whole.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/shell_error.hpp"

namespace platform {

// The program as one quoted argument of an Exec key: the Desktop Entry rules quote with double
// quotes and a backslash before ", `, $ and \; a literal % is doubled; then the key's value is a
// string, whose own escaping doubles every backslash again.
std::string exec_argument(const std::string& program);

// Refuses a program path an Exec key cannot carry: a relative one, or one with control characters.
std::expected<void, ShellError> usable_program_path(const std::filesystem::path& program);

// Writes a file beside `path` and renames it over `path`, so a reader sees the old or the new
// file and never a part of one. The error names the path and the system's text.
std::expected<void, ShellError> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// "<path>: <the system's text for error>", as the stand-ins word a failed step on a file.
ShellError path_error(const std::filesystem::path& path, int error);

}  // namespace platform
