#pragma once
// The program's command line, compared as raw text, and the folders it needs before the
// framework exists.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace program {

// True when some argument equals `text` byte for byte.
bool has_arg(std::span<const std::string> args, std::string_view text);
// The rest of the first argument that begins with `prefix` (empty for the prefix alone); none
// when no argument begins with it.
std::optional<std::string_view> arg_value(std::span<const std::string> args, std::string_view prefix);
// A process id as the switches carry it: an optional "+", then one or more digits, at most
// 4294967295; none for anything else.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// The program's data folder: the roaming application-data folder joined with the identifier;
// none without one.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace program
