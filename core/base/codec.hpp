#pragma once
// Byte codecs the readers share: lenient base64, hexadecimal digits and small unsigned numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace codec {

// Standard or URL-safe alphabet, canonical padding or none; white space anywhere is ignored.
// Absent when no decoder accepts the text.
std::optional<std::string> decode_base64_lenient(std::string_view text);

// Unsigned decimal with an optional leading '+'; absent when empty, not digits or above `max`.
std::optional<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max);

// The value of one hexadecimal digit in either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace codec
