#pragma once
// The program as the handler of its link scheme, the stand-in for the deep-link plug-in's
// registration with Windows: an XDG desktop entry that takes the link as its argument, and the
// scheme's default in the user's mimeapps.list, so xdg-open and browsers start us with the link.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/shell_error.hpp"

namespace platform {

// The user's XDG base folders.
struct XdgDirs {
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
};

// From the environment; a relative or empty variable counts as unset, as the XDG rules say.
XdgDirs xdg_dirs_from_environment();

// A scheme as RFC 3986 allows it: a letter, then letters, digits, "+", "-" and ".".
bool valid_url_scheme(std::string_view scheme);

// Writes <data_home>/applications/<scheme>-handler.desktop (the scheme in lower case), whose Exec
// runs `executable` with the link, and makes it the default for x-scheme-handler/<scheme> in
// <config_home>/mimeapps.list, keeping every other line of that file. Both files are replaced
// atomically. A non-empty `icon` names the entry's icon in the icon theme (install_theme_icons).
// The error says which step failed (an invalid scheme, a relative executable or one whose path
// has control characters, a file that could not be written); callers ignore it.
std::expected<void, ShellError> register_url_scheme(std::string_view scheme, const std::filesystem::path& executable,
                                                    const XdgDirs& dirs, std::string_view icon = {});

// One picture of an icon: its square size in pixels and its PNG file.
struct IconFile {
  std::uint32_t size = 0;
  std::string png;
};

// Puts each file at <data_home>/icons/hicolor/<size>x<size>/apps/<name>.png, where desktop entries
// find icons by name. A file that already holds the same bytes is left alone, so a start writes
// nothing once the icons are in place; others are replaced whole. Refuses a name that is not a
// plain file name. The error names the first file that could not be written.
std::expected<void, ShellError> install_theme_icons(const XdgDirs& dirs, std::string_view name,
                                                    std::span<const IconFile> files);

// The arguments that are links of `scheme` ("scheme:" at their start, in any case), in order.
std::vector<std::string> links_in_args(std::span<const std::string> args, std::string_view scheme);

}  // namespace platform
