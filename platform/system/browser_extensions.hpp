#pragma once
// The browser step of the system check: enabled extensions with the proxy permission in the
// Chromium-family browsers' profiles and in Firefox's, and Firefox profiles that set their own
// proxy type. It reads the user's profile folders under LOCALAPPDATA and APPDATA (Windows paths,
// found through the drive root) and changes nothing; the readers are the core's browser_proxy.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/environment.hpp"

namespace platform {

// "Chrome: <name>", "Firefox: <name>", "Firefox: network.proxy.type", ...: sorted, each once, at
// most 20. Missing variables, folders and files and texts that do not parse leave out only what
// they concern.
std::vector<std::string> browser_proxy_entries(const std::filesystem::path& drive_root,
                                               const EnvironmentBlock& environment);

// Helpers the system check shares: a file read whole (none when it cannot be read), a folder
// that is a directory and no link, and the entries of a folder whose names are valid UTF-8.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);
bool is_real_directory(const std::filesystem::path& folder);
std::vector<std::string> folder_entry_names(const std::filesystem::path& folder);
// A Windows folder below a base folder (`base` and `rest` joined with '\'), found through the
// drive root; none when it has no place under it.
std::optional<std::filesystem::path> native_below(const std::filesystem::path& drive_root, std::string_view base,
                                                  std::string_view rest);

}  // namespace platform
