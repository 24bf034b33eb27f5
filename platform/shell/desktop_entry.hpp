#pragma once
// What the XDG stand-ins (the link-scheme handler, the autostart entry) share when they write
// Desktop Entry files: the quoting of the program in an Exec key, and a file replaced whole.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The program as one quoted argument of an Exec key: the Desktop Entry rules quote with double
// quotes and a backslash before ", `, $ and \; a literal % is doubled; then the key's value is a
// string, whose own escaping doubles every backslash again.
std::string exec_argument(const std::string& program);

// Writes a file beside `path` and renames it over `path`, so a reader sees the old or the new
// file and never a part of one. The error names the path and the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace platform
