#include "desktop/commands/support_report.hpp"

#include <algorithm>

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

}  // namespace support

namespace commands {

runtime::Task<invoke::Answer> share_support_report(state::Context, std::string name) {
  co_return std::unexpected(command_error::serialize_command_error(command_error::error_from_texts(
      command_error::Code::io, support::valid_report_name(name) ? "android only" : "bad report name")));
}

}  // namespace commands
