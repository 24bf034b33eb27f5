#pragma once
// The texts of the support report: the names a report may have, the subscription link cut to
// what identifies the provider, and the masking that runs over every line leaving the machine.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/model/invoke.hpp"
#include "desktop/model/settings_records.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/log_file.hpp"

namespace commands {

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

// The end of the log a report keeps: its last 4 MiB, the start moved forward past any UTF-8
// continuation bytes so that no character is cut.
inline constexpr std::size_t kReportLogLimit = 4 * 1024 * 1024;
std::string_view log_tail(std::string_view text);

// The log files' contents oldest first; when they hold nothing, the ring's entries as
// "<ms> [<source>] <text>" lines.
std::string report_log_text(std::span<const std::string> files, std::span<const state::LogEntry> ring);

// The settings as the report shows them: pretty, keys in byte order, the link cut, the LAN
// password hidden, then any other secret masked.
std::string report_settings_text(const settings::Settings& settings);

// "client: …\nos: <os_label>\ncores: …\nlocations: …\n"; `cores` is the cores' versions.json, "?"
// without it.
std::string report_versions_text(std::string_view os_label, const std::optional<std::string>& cores,
                                 std::span<const std::string> locations);

// The first free name in `folder`: `name`, then "<stem>-2.zip" up to "<stem>-99.zip" (the last
// is answered even when taken: writing it then fails, nothing is replaced).
std::filesystem::path report_path(const std::filesystem::path& folder, std::string_view name);

// Writes the report into the user's Downloads (else Documents) folder under the first free
// variant of `name`, remembers it for reveal_support_report and answers its full path. Every
// failure is "io"; nothing is left behind by a failed write and the remembered path stays.
runtime::Task<invoke::Answer> save_support_report(state::Context ctx, std::string name);

// Nothing is shared from a desktop: "io" "android only" for a valid name, "bad report name"
// otherwise.
runtime::Task<invoke::Answer> share_support_report(state::Context ctx, std::string name);

}  // namespace commands
