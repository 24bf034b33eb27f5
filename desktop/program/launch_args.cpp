/*
 * Reads switches from the raw argument strings and builds the data folder's path; a missing or
 * malformed value comes back as nullopt.
 */
#include "desktop/program/launch_args.hpp"

#include <algorithm>

#include "desktop/model/app_info.hpp"
#include "platform/base/known_folders.hpp"

namespace program {

bool has_arg(std::span<const std::string> args, std::string_view text) {
  return std::ranges::any_of(args, [text](const std::string& arg) { return arg == text; });
}

std::optional<std::string_view> arg_value(std::span<const std::string> args, std::string_view prefix) {
  for (const std::string& arg : args) {
    // The view points into the caller's argument string and must not outlive it.
    if (std::string_view(arg).starts_with(prefix)) return std::string_view(arg).substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the text is:
    // 4294967296 is refused at its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::filesystem::path> app_data_dir() {
  auto roaming = platform::roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / std::string(app_info::kIdentifier);
}

}  // namespace program
