#pragma once
// The texts of the support report: the names a report may have, the subscription link cut to
// what identifies the provider, and the masking that runs over every line leaving the machine.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace support {

// 4 to 80 bytes of ASCII letters, digits, ".", "_" and "-", ending in ".zip" (this case), without
// "..".
bool valid_report_name(std::string_view name);

// "<scheme>://<host>/…": the host part ends at the first "/", "?" or "#", and user information
// before its last "@" goes, so neither a token nor a password survives; "…" without "://".
std::string cut_link(std::string_view link);

// Each line of `text` through the report redaction with the location hosts `names`, each
// followed by "\n" (a final line feed ends the last line and adds none).
std::string mask_report_lines(std::string_view text, std::span<const std::string> names);

// The report's entries (name, content) as one zip archive in that order: each compressed with
// deflate and stamped with the format's default time (DOS date 0x0021, time 0), nothing else in
// it. The error is libzip's text.
std::expected<std::string, std::string> zip_entries(std::span<const std::pair<std::string, std::string>> entries);

}  // namespace support

namespace commands {

// Nothing is shared from a desktop: "io" "android only" for a valid name, "bad report name"
// otherwise.
runtime::Task<invoke::Answer> share_support_report(state::Context ctx, std::string name);

}  // namespace commands
