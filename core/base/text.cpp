/*
 * Reads, trims, folds, decodes and repairs UTF-8 text and parses decimal integers. The scanners
 * walk a text with next_code_point, which handles ASCII inline and comes here, to ICU, for the
 * rest. Broken input reads as U+FFFD, so code that must tell an error from a real U+FFFD compares
 * the source bytes with EF BF BD. Functions that return a string_view return a part of their
 * argument, which has to outlive the result.
 */
#include "core/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace text {

bool is_white_space_beyond_ascii(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// `pos` must be below `s.size()`: U8_NEXT reads the first byte without a bounds check. On an error
// `c` is negative, yet `pos` has moved on, so a caller's loop still ends.
char32_t next_code_point_beyond_ascii(std::string_view s, std::size_t& pos) {
  // U8_NEXT advances over the maximal ill-formed subpart, as the Unicode standard recommends.
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

// `c` has to be a Unicode scalar value; nothing here refuses a surrogate. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

bool is_ascii_white_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the run of ASCII bytes at the start of `s`, read eight bytes at a time.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // The mask tests the high bit of all eight bytes, so byte order does not matter. The loop
    // below then finds the exact end of the run.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      ++pos;
      continue;
    }
    // Decoding moves a copy of the position, so a character that is not white space stays in the
    // result.
    std::size_t next = pos;
    if (!is_white_space(next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // From the back: a byte that is not a continuation byte always starts a code point of the
  // forward reading (a sequence only ever takes continuation bytes after its lead), so the
  // last code point is the one decoded from there, and white space only when it takes every
  // byte to the end.
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      --end;
      continue;
    }
    // Steps back over at most three continuation bytes, as a UTF-8 sequence has four bytes at
    // most. For 61 C2 A0 it goes from A0 to C2, decodes U+00A0 up to `end`, and leaves "a".
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t pos = start;
    const char32_t c = next_code_point(s.substr(0, end), pos);
    if (pos != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Pure ASCII skips the UTF-16 round trip through ICU. Otherwise the byte length may change: U+0130
// takes two bytes and its lower-case form three. The root locale keeps "I" from becoming a dotless
// i under Turkish settings.
std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Folding ASCII case keeps the length, so different sizes settle the answer at once.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

namespace {
// The repair from `pos` on, where the text stops being plain ASCII.
void append_repaired(std::string& out, std::string_view bytes, std::size_t pos) {
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(bytes, pos);
    // A broken sequence is replaced, while any other code point, a real U+FFFD included, is copied
    // byte for byte: 61 FF 62 becomes 61 EF BF BD 62.
    if (c == 0xFFFD && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD"))
      append_utf8(out, 0xFFFD);
    else
      out.append(bytes.substr(start, pos - start));
  }
}
}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  append_repaired(out, bytes, 0);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = ascii_prefix(bytes);
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      // The byte at `pos` is ASCII, so this run is at least one byte long and the loop advances.
      pos += ascii_prefix(bytes.substr(pos));
      continue;
    }
    const std::size_t start = pos;
    if (next_code_point(bytes, pos) == 0xFFFD && bytes.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

namespace {
// '%' with two hex digits becomes that byte; everything else stays.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> values{};
  for (unsigned c = 0; c < 256; ++c) values[c] = static_cast<std::int8_t>(hex_digit_value(static_cast<char>(c)));
  return values;
}();

std::string percent_decode_bytes(std::string_view s) {
  std::string bytes(s.size(), '\0');  // never longer than the text
  bytes.resize(percent_decode_into(s, bytes.data()));
  return bytes;
}

}  // namespace

std::size_t percent_decode_into(std::string_view s, char* const out_begin) {
  char* out = out_begin;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. A '%' without them is copied and the scan goes on at
    // the next byte, so "%%41" gives "%A". Decoded bytes are not read again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = kHexValue[static_cast<unsigned char>(s[i + 1])];
      const int lo = kHexValue[static_cast<unsigned char>(s[i + 2])];
      if (hi >= 0 && lo >= 0) {
        *out++ = static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    *out++ = s[i];
  }
  return static_cast<std::size_t>(out - out_begin);
}

std::string percent_decode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return to_valid_utf8(s);
  std::string bytes = percent_decode_bytes(s);
  if (is_valid_utf8(bytes)) return bytes;
  return to_valid_utf8(bytes);
}

std::optional<std::string> percent_decode_utf8(std::string_view s) {
  std::string bytes = percent_decode_bytes(s);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// Code points from U+10000 on need a surrogate pair and count as two; "a" followed by U+1F600 has
// length 3.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) n += next_code_point(s, pos) >= 0x10000 ? 2 : 1;
  return n;
}

// Counts code points, not what a reader sees as characters: "e" followed by U+0301 counts as two.
// A broken sequence counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    next_code_point(s, pos);
    ++n;
  }
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Stops on a code point boundary, so no sequence is cut in half; a text shorter than `n` comes
  // back whole.
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) next_code_point(s, pos);
  return s.substr(0, pos);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

namespace {
// The digits alone, as an unsigned value; the caller handles the sign.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number has to use up the whole text, so "12a" is absent; overflow arrives through `ec`.
  // Leading zeros pass: "007" is 7.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  const auto digits = parse_digits(s);
  if (!digits) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further than the positive one, so a magnitude of
    // 9223372036854775808 is accepted here and refused below.
    if (*digits > kMax + 1) return std::nullopt;
    // Negating while still unsigned avoids signed overflow for the smallest value; the cast then
    // yields the negative number.
    return static_cast<std::int64_t>(0 - *digits);
  }
  if (*digits > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*digits);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // A '-' is left in place for parse_digits to refuse, so even "-0" is absent.
  if (s.starts_with('+')) s.remove_prefix(1);
  return parse_digits(s);
}

std::string_view text_before_first_dot(std::string_view text) { return text.substr(0, text.find('.')); }

}  // namespace text
