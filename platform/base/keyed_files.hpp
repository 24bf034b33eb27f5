#pragma once
// The stand-ins' small tables (services, interfaces, devices) keep one file per key in a folder
// under the platform root, replaced whole so that other processes never read half a record.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The file of `key` in `folder`: named by the hex of the ASCII-lower-cased key, so no key (they
// hold backslashes and dots) reaches outside the folder and keys differing in case share a file.
std::filesystem::path keyed_file(const std::filesystem::path& folder, std::string_view key);

enum class ReplaceStep { make_folder, write, rename };

struct ReplaceError {
  ReplaceStep step;
  std::string message;  // the system's text
};

// Writes `bytes` to a temporary file beside `file` (named per process and thread, so two writers
// never share one) and renames it over `file`, making the folder first.
std::expected<void, ReplaceError> replace_small_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace platform
