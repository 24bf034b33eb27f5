/*
 * Builds a support report as a zip archive of log, diagnostics, settings and versions, and writes
 * it to the Downloads or Documents folder. save_support_report drives the rest: it picks a path,
 * awaits the health checks, then snapshots logs, settings and profile and turns them into texts
 * for zip_entries and write_new_file. The profile's hosts feed the masking of log and diagnostics,
 * while the settings go through a redaction of their own. The archive is complete in memory before
 * its file is opened, so a packing failure leaves no file.
 */
#include "desktop/commands/support_report.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/base/json/json.hpp"
#include "core/checks/redact.hpp"
#include "core/engines/common/server_hosts.hpp"
#include "desktop/commands/builtin_commands.hpp"
#include "desktop/commands/health_run.hpp"
#include "desktop/commands/support.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/status_events.hpp"
#include "desktop/storage/store.hpp"
#include "platform/base/known_folders.hpp"

namespace commands {

// The allowed characters include no slash, backslash or colon, so the name cannot lead out of the
// folder it is joined to. The lower bound is the length of ".zip", which report_path strips
// without checking.
bool valid_report_name(std::string_view name) {
  if (name.size() < 4 || name.size() > 80 || !name.ends_with(".zip") || name.find("..") != std::string_view::npos)
    return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string cut_link(std::string_view link) {
  const auto marker = link.find("://");
  if (marker == std::string_view::npos) return "…";
  std::string_view host = link.substr(marker + 3);
  // The path goes before the search for "@", so an "@" behind the host is not taken for the end of
  // the user information: "u:p@h:81/a@b" becomes "u:p@h:81", then "h:81". A port stays.
  host = host.substr(0, std::min(host.size(), host.find_first_of("/?#")));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string out(link.substr(0, marker));
  out += "://";
  out += host;
  out += "/…";
  return out;
}

std::string mask_report_lines(std::string_view text, std::span<const std::string> names) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out += redact::redact_report(line, names);
    out += '\n';
    // Without a further line feed `end` is npos: the line was the whole rest, and removing all of
    // it ends the loop. Both "a\nb" and "a\nb\n" come out as "a\nb\n"; empty text stays empty.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

namespace {

constexpr zip_uint16_t kDosDate1980 = 0x0021;  // 1980-01-01

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// Copies the message before zip_error_fini, which may free the string behind it; the error is
// spent afterwards.
std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// The message belongs to the archive, so callers take this copy before zip_discard.
std::string archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

}  // namespace

std::expected<std::string, std::string> zip_entries(std::span<const std::pair<std::string, std::string>> entries) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into a buffer of its own; kept past the archive's close to be read.
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return std::unexpected(error_text(&error));
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  // A failed open has not taken the source over, so `buffer` alone still frees it.
  if (!archive) return std::unexpected(error_text(&error));
  // zip_close and zip_discard give up the archive's reference to the source. The one added here
  // belongs to `buffer`, which releases it on return.
  zip_source_keep(buffer.get());
  for (const auto& [name, content] : entries) {
    // The last argument, 0, leaves the memory with the caller. libzip reads the content as late as
    // zip_close, so `entries` must stay alive and unchanged until then.
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = data ? zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      std::string text = archive_error(archive);
      // zip_file_add takes the source over only when it succeeds; after a failure it is still this
      // function's to free.
      if (data) zip_source_free(data);
      zip_discard(archive);
      return std::unexpected(std::move(text));
    }
    // Level 0 selects the method's default compression. The fixed time keeps the moment of saving
    // out of the entry.
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), 0, kDosDate1980, 0) != 0) {
      std::string text = archive_error(archive);
      zip_discard(archive);
      return std::unexpected(std::move(text));
    }
  }
  if (zip_close(archive) != 0) {
    std::string text = archive_error(archive);
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(archive);
    return std::unexpected(std::move(text));
  }
  // The size is final only now, after the close has written the archive into the buffer.
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0)
    return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer.get()))));
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<std::uint64_t>(read) != stat.size)
    return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer.get()))));
  return bytes;
}

std::string_view log_tail(std::string_view text) {
  if (text.size() <= kReportLogLimit) return text;
  // The cut falls on a byte, possibly inside a character. When a three-byte character loses its
  // first byte here, the loop below drops the other two, so the result can be slightly shorter
  // than the limit.
  text.remove_prefix(text.size() - kReportLogLimit);
  while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
  return text;
}

std::string report_log_text(std::span<const std::string> files, std::span<const state::LogEntry> ring) {
  std::string text;
  for (const auto& content : files) text += content;
  // The ring is used only when the files gave no text at all; the two are not mixed, so no line
  // appears twice because of it.
  if (!text.empty()) return text;
  for (const auto& entry : ring) text += fmt::format("{} [{}] {}\n", entry.ts, entry.source, entry.text);
  return text;
}

std::string report_settings_text(const settings::Settings& settings) {
  json::Value value = settings::settings_to_json_value(settings);
  // The link and the password are replaced by field before the general redaction runs, and only
  // when set, so the report still shows whether they were.
  if (settings.subscriptionUrl) value["subscriptionUrl"] = cut_link(*settings.subscriptionUrl);
  if (settings.lanPassword) value["lanPassword"] = "***";
  json::Writer out(2);
  out.value(value);
  return redact::redact_secrets(out.text());
}

std::string report_versions_text(std::string_view os_label, const std::optional<std::string>& cores,
                                 std::span<const std::string> locations) {
  std::string cores_text = cores ? *cores : std::string("?");
  // The content of versions.json may span lines; joining them keeps `cores` to a single line of
  // the report.
  std::ranges::replace(cores_text, '\n', ' ');
  return fmt::format("client: {} ({})\nos: {}\ncores: {}\nlocations: {}\n", app_info::kVersion, app_info::build_id(),
                     os_label, cores_text, fmt::join(locations, " · "));
}

std::filesystem::path report_path(const std::filesystem::path& folder, std::string_view name) {
  const std::string_view stem = name.substr(0, name.size() - 4);
  std::filesystem::path candidate = folder / name;
  // Each pass tests the current candidate and forms the next: n = 2 tests "r.zip" and forms
  // "r-2.zip", n = 99 tests "r-98.zip" and forms "r-99.zip", which is returned untested. Any
  // status error ends the search, not just a missing file.
  for (int n = 2; n <= 99; ++n) {
    std::error_code error;
    (void)std::filesystem::symlink_status(candidate, error);
    if (error) return candidate;
    candidate = folder / fmt::format("{}-{}.zip", stem, n);
  }
  return candidate;
}

namespace {

invoke::Answer io_failure(std::string message) {
  return std::unexpected(command_error::serialize_command_error(
      command_error::error_with_message(command_error::Code::io, std::move(message))));
}

// What the report shows of the profile: the locations' names, and every host the profile dials
// so that none of them leaves in a log line.
struct ProfileFacts {
  std::vector<std::string> names;
  std::vector<std::string> hosts;
};

ProfileFacts profile_facts(const state::AppState& state) {
  ProfileFacts facts;
  const auto profile = state.profile.read();
  if (profile.poisoned()) return facts;
  for (const auto& node : profile->nodes) {
    // A local node's name is left out, but its hosts are still collected for masking.
    if (!node.local) facts.names.push_back(node.name);
    for (auto& host : server_hosts::list_server_hosts(node)) facts.hosts.push_back(std::move(host));
  }
  return facts;
}

std::vector<std::string> log_file_contents(state::AppState& state, platform::FileOps& files) {
  std::optional<std::filesystem::path> dir;
  {
    // Only the folder is copied under the lock, which is free again before the files are read.
    auto log = state.runtime->log_file.lock();
    if (!log.poisoned() && *log) dir = (*log)->dir;
  }
  std::vector<std::string> contents;
  if (!dir) return contents;
  // Counts down because the highest generation is the oldest. One that cannot be read is skipped.
  for (const unsigned generation : {2u, 1u, 0u}) {
    auto read = files.read_file(state::log_file_path(*dir, "q58", generation));
    if (read) contents.push_back(std::move(*read));
  }
  return contents;
}

// Writes the archive beside its final name and moves it there only when whole, without replacing
// anything: a failure leaves neither a half archive nor a changed file.
platform::FileStatus write_new_file(platform::FileOps& files, const std::filesystem::path& path,
                                    std::string_view bytes) {
  const std::filesystem::path partial = path.parent_path() / fmt::format(".{}.partial", path.filename().string());
  auto opened = files.open_for_write(partial);
  if (!opened) return std::unexpected(opened.error());
  // `written` carries the first failure past the later steps. The file is closed in either case,
  // before it is renamed or removed.
  auto written = files.write_all(*opened, bytes);
  if (written) written = files.flush(*opened);
  files.close(*opened);
  // The final name may have been taken since report_path chose it, as the health checks run in
  // between. The rename then fails and the partial file is removed.
  if (written) written = files.rename_no_replace(partial, path);
  if (!written) {
    (void)files.remove_file(partial);
    return written;
  }
  return {};
}

}  // namespace

runtime::Task<invoke::Answer> save_support_report(state::Context ctx, std::string name) {
  if (!valid_report_name(name)) co_return io_failure("bad report name");
  if (!ctx.state || !ctx.store) co_return io_failure("not available");
  auto folder = platform::downloads_folder();
  if (!folder) folder = platform::documents_folder();
  if (!folder) co_return io_failure("no Downloads or Documents folder");
  platform::FileOps& files = ctx.store->files();
  (void)files.create_directories(*folder);
  const std::filesystem::path path = report_path(*folder, name);

  std::vector<diagnostics::DiagnosticCheck> checks;
  // `sources` stays in scope across the await, so it outlives the checks that use it. Without
  // sources the list stays empty and diagnostics.json is still written.
  if (const auto sources = health_sources(ctx)) {
    auto running =
        run_health_checks(*sources, state::settings_snapshot(*ctx.state), state::status_snapshot(*ctx.state));
    checks = co_await std::move(running);
  }
  state::AppState& state = *ctx.state;
  // Copied after the checks have ended, so lines logged during them can be part of the report.
  const std::vector<state::LogEntry> ring = support::copy_log_entries(state.runtime->log_ring);
  const std::vector<std::string> logs = log_file_contents(state, files);
  const settings::Settings settings = state::settings_snapshot(state);
  const ProfileFacts profile = profile_facts(state);
  std::optional<std::string> cores;
  if (auto read = files.read_file(state.cores_dir / "versions.json")) cores = std::move(*read);
  const auto services = system_services(ctx);
  const std::string os_label = services ? services->system_label() : "?";

  const std::string log_text = report_log_text(logs, ring);
  json::Writer checks_json(2);
  diagnostics::write_checks(checks_json, checks);
  // The log is cut to its limit before masking, so the limit counts unmasked bytes and log.txt may
  // end up a different size.
  const std::pair<std::string, std::string> entries[] = {
      {"log.txt", mask_report_lines(log_tail(log_text), profile.hosts)},
      {"diagnostics.json", mask_report_lines(checks_json.text(), profile.hosts)},
      {"settings.json", report_settings_text(settings)},
      {"versions.txt", report_versions_text(os_label, cores, profile.names)},
  };
  auto archive = zip_entries(entries);
  if (!archive) co_return io_failure(std::move(archive).error());
  if (auto written = write_new_file(files, path, *archive); !written) co_return io_failure(written.error().message());

  const std::string text = path.string();
  // Reached only once the file has its final name, so a failed save leaves the earlier path in the
  // slot. Without services, or with a poisoned lock, the path is answered but not remembered.
  if (services) {
    auto slot = support::lock_last_report_path(services->last_report());
    if (!slot.poisoned()) *slot = text;
  }
  json::Writer out;
  out.string(text);
  co_return out.take();
}

runtime::Task<invoke::Answer> share_support_report(state::Context, std::string name) {
  co_return std::unexpected(command_error::serialize_command_error(command_error::error_from_texts(
      command_error::Code::io, valid_report_name(name) ? "android only" : "bad report name")));
}

}  // namespace commands
