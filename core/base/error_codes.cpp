/*
 * Turns names back into codes and hints by exact match against the header's tables, and converts
 * HTTP statuses to and from their prefixed names.
 */
#include "core/base/error_codes.hpp"

namespace error_codes {

std::optional<Code> code_from_name(std::string_view name) {
  for (const CodeName& row : kCodeNames)
    if (row.name == name && !takes_status(row.code)) return row.code;
  return std::nullopt;
}

std::optional<Hint> hint_from_name(std::string_view name) {
  for (const HintName& row : kHintNames)
    if (row.name == name) return row.hint;
  return std::nullopt;
}

std::optional<std::uint16_t> http_status_from_name(std::string_view text) {
  constexpr std::string_view prefix = code_name(Code::http_status);
  if (!text.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = text.substr(prefix.size());
  // Five digits at most keep the number at or below 99999, so it cannot overflow 32 bits before
  // the 0xFFFF check. A lone 0 is accepted, 007 is not.
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint32_t status = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (status > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(status);
}

std::string http_status_name(std::uint16_t status) {
  return std::string(code_name(Code::http_status)) + std::to_string(status);
}

}  // namespace error_codes
