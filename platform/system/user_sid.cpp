/*
 * Builds a Windows-style SID text from a uid and reads a uid back out of such a text. Both
 * directions derive the same machine prefix from the machine id file, so a SID maps back only
 * while that file keeps its content. The file is read again on each call and nothing is cached.
 */
#include "platform/system/user_sid.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

#include "platform/system/registry.hpp"

namespace platform {
namespace {

// "S-1-5-21-a-b-c-" of this machine.
std::expected<std::string, SysError> machine_prefix(const std::filesystem::path& machine_id_file) {
  std::string id;
  if (std::ifstream in(machine_id_file); !(in >> id)) return std::unexpected(windows_error(kErrorInvalidData));
  if (id.size() != 32 || !std::ranges::all_of(id, [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return std::unexpected(windows_error(kErrorInvalidData));
  std::string prefix = "S-1-5-21-";
  // Each pass reads 8 hex digits, which always fit 32 bits, so the parse needs no check here. An
  // id starting 0000000a000000ff00000001 adds "10-255-1-".
  for (std::size_t part = 0; part < 3; ++part) {
    std::uint32_t number = 0;
    const char* begin = id.data() + part * 8;
    std::from_chars(begin, begin + 8, number, 16);
    prefix += std::to_string(number);
    prefix += '-';
  }
  return prefix;
}

}  // namespace

std::expected<std::string, SysError> user_sid(std::uint32_t uid, const std::filesystem::path& machine_id_file) {
  auto prefix = machine_prefix(machine_id_file);
  if (!prefix) return std::unexpected(std::move(prefix).error());
  return *prefix + std::to_string(uid);
}

std::expected<std::string, SysError> current_user_sid(const std::filesystem::path& machine_id_file,
                                                      bool token_unreadable) {
  if (token_unreadable) return std::unexpected(windows_error(kErrorAccessDenied));
  return user_sid(static_cast<std::uint32_t>(::getuid()), machine_id_file);
}

std::optional<std::uint32_t> sid_uid(std::string_view sid, const std::filesystem::path& machine_id_file) {
  const auto prefix = machine_prefix(machine_id_file);
  // The prefix ends in '-', so a third number that merely begins with the same digits does not
  // match.
  if (!prefix || !sid.starts_with(*prefix)) return std::nullopt;
  const std::string_view rid = sid.substr(prefix->size());
  // Decimal digits only, as Windows writes a relative id: no sign, no leading zero.
  if (rid.empty() || (rid.size() > 1 && rid.front() == '0') ||
      !std::ranges::all_of(rid, [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(rid.data(), rid.data() + rid.size(), uid);
  // 4294967296 is one past the largest uid and ends here as out of range.
  if (error != std::errc() || end != rid.data() + rid.size()) return std::nullopt;
  return uid;
}

}  // namespace platform
