#include "desktop/commands/support_report.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>

#include "core/checks/redact.hpp"
#include "desktop/model/command_error.hpp"

namespace support {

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

std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

std::string archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

}  // namespace

std::expected<std::string, std::string> zip_entries(std::span<const std::pair<std::string, std::string>> entries) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into a buffer of its own; kept past the archive's close to be read.
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return std::unexpected(error_text(&error));
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) return std::unexpected(error_text(&error));
  zip_source_keep(buffer.get());
  for (const auto& [name, content] : entries) {
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = data ? zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      std::string text = archive_error(archive);
      if (data) zip_source_free(data);
      zip_discard(archive);
      return std::unexpected(std::move(text));
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), 0, kDosDate1980, 0) != 0) {
      std::string text = archive_error(archive);
      zip_discard(archive);
      return std::unexpected(std::move(text));
    }
  }
  if (zip_close(archive) != 0) {
    std::string text = archive_error(archive);
    zip_discard(archive);
    return std::unexpected(std::move(text));
  }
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

}  // namespace support

namespace commands {

runtime::Task<invoke::Answer> share_support_report(state::Context, std::string name) {
  co_return std::unexpected(command_error::serialize_command_error(command_error::error_from_texts(
      command_error::Code::io, support::valid_report_name(name) ? "android only" : "bad report name")));
}

}  // namespace commands
