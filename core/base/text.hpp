#pragma once
// Text helpers shared by every module: Unicode white space, case mapping, UTF-8 and percent-decoding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// The forms past ASCII of the two below, kept out of line.
bool is_white_space_beyond_ascii(char32_t c);
char32_t next_code_point_beyond_ascii(std::string_view s, std::size_t& pos);

// True for the Unicode White_Space set (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);  // most text is ASCII
  return is_white_space_beyond_ascii(c);
}

// Reads one code point at `pos` and advances it; an invalid sequence reads as U+FFFD and
// advances by the bytes that formed it (at least one).
inline char32_t next_code_point(std::string_view s, std::size_t& pos) {
  if (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) return static_cast<unsigned char>(s[pos++]);
  return next_code_point_beyond_ascii(s, pos);
}

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

// Removes Unicode white space from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view s);
// ASCII-only lower-casing; other bytes stay as they are.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// Bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The value of one hexadecimal digit in either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '%' with two hex digits becomes that byte; everything else stays ('+' too); the result is
// read as UTF-8 with invalid sequences replaced by U+FFFD. Never fails.
std::string percent_decode(std::string_view s);
// The bytes percent_decode reads before its UTF-8 repair, written at `out`, which has room for
// `s.size()` bytes; answers how many were written.
std::size_t percent_decode_into(std::string_view s, char* out);
// The same decoding, but absent when the decoded bytes are not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view s);

// Length in UTF-16 code units; invalid UTF-8 counts as U+FFFD.
std::size_t utf16_length(std::string_view s);
// Number of code points.
std::size_t char_count(std::string_view s);
// The first `n` code points.
std::string_view take_chars(std::string_view s, std::size_t n);

bool is_blank(std::string_view s);

// Decimal integers: one optional leading "+" (or "-" for the signed form), then ASCII digits
// only. Absent on any other character, an empty digit run or overflow.
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

// The whole text when it has no dot.
std::string_view text_before_first_dot(std::string_view text);

}  // namespace text
