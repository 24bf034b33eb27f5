#pragma once
// Byte codecs the readers share: lenient base64, a UTF-8 check and small unsigned numbers
// (hexadecimal digits are text::hex_digit_value: percent-decoding in text needs them and text
// sits below codec).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace codec {

// Standard or URL-safe alphabet, canonical padding or none; white space anywhere is ignored.
// Absent when no decoder accepts the text.
std::optional<std::string> decode_base64_lenient(std::string_view text);
// The same, decoding into the text's own buffer (no second copy of a large body).
std::optional<std::string> decode_base64_lenient(std::string&& text);

// True when `bytes` are well-formed UTF-8, so text::to_valid_utf8 would give them back unchanged.
bool is_valid_utf8(std::string_view bytes);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// Unsigned decimal with an optional leading '+'; absent when empty, not digits or above `max`.
std::optional<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max);

// "a-b" or "a" with lower <= a <= b <= upper, each an unsigned 32-bit decimal.
bool range_within_bounds(std::string_view text, std::uint32_t lower, std::uint32_t upper);

// A plain split at either of two characters, each piece trimmed; consecutive separators give
// empty pieces and a trailing separator a final empty one.
struct SplitByChars {
  std::string_view rest;
  char first;
  char second;
  bool done = false;
};
// Absent when every piece has been taken.
std::optional<std::string_view> next_split_by_chars_piece(SplitByChars& split);

}  // namespace codec
