#include "core/base/codec.hpp"

#include <array>
#include <cstring>

#include "core/base/ip.hpp"
#include "core/base/text.hpp"

namespace codec {

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

namespace {

// What one byte is to the lenient decoder. The standard and URL-safe alphabets share 62 symbols;
// their last two differ and the text decodes only when it uses one pair.
enum Symbol : std::uint8_t {
  kStandard62 = 64,
  kStandard63,
  kUrlSafe62,
  kUrlSafe63,
  kPad,
  kSpace,     // ASCII white space
  kNonAscii,  // a lead or trail byte: white space or refused, by its code point
  kRefused,
};

constexpr std::array<std::uint8_t, 256> kSymbols = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kRefused);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::uint8_t>(i);
    t['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
  t['+'] = kStandard62;
  t['/'] = kStandard63;
  t['-'] = kUrlSafe62;
  t['_'] = kUrlSafe63;
  t['='] = kPad;
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = kSpace;
  for (int i = 0x80; i < 0x100; ++i) t[static_cast<std::size_t>(i)] = kNonAscii;
  return t;
}();

// Decodes `in` into `out`, which may be `in` itself: every byte is written behind the one read.
// Gives the decoded length, or nothing when neither alphabet, padded or not, accepts the text.
// Taking the symbols of both alphabets in one pass gives what trying each decoder in turn gives:
// where both would accept, both decode the same bytes.
std::optional<std::size_t> decode_lenient(const char* in, std::size_t size, char* out) {
  std::size_t written = 0;
  std::size_t symbols = 0;  // alphabet symbols and pads, white space left out
  std::size_t pads = 0;
  bool standard = false;
  bool url_safe = false;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size;) {
    // Four plain symbols at once: the common case of a long body.
    if (bits == 0 && pads == 0 && i + 4 <= size) {
      const auto* p = reinterpret_cast<const unsigned char*>(in + i);
      const std::uint8_t a = kSymbols[p[0]], b = kSymbols[p[1]], c = kSymbols[p[2]], d = kSymbols[p[3]];
      if ((a | b | c | d) < 64) {
        const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
        out[written] = static_cast<char>(v >> 16);
        out[written + 1] = static_cast<char>(v >> 8);
        out[written + 2] = static_cast<char>(v);
        written += 3;
        symbols += 4;
        i += 4;
        continue;
      }
    }
    std::uint8_t s = kSymbols[static_cast<unsigned char>(in[i])];
    if (s == kSpace) {
      ++i;
      continue;
    }
    if (s == kNonAscii) {
      // Unicode white space is skipped like ASCII; any other code point is in no alphabet.
      const std::string_view whole(in, size);
      if (!text::is_white_space(text::next_code_point(whole, i))) return std::nullopt;
      continue;
    }
    ++i;
    if (s == kRefused) return std::nullopt;
    ++symbols;
    if (s == kPad) {
      ++pads;
      continue;
    }
    if (pads > 0) return std::nullopt;  // '=' only at the end
    switch (s) {
      case kStandard62: standard = true, s = 62; break;
      case kStandard63: standard = true, s = 63; break;
      case kUrlSafe62: url_safe = true, s = 62; break;
      case kUrlSafe63: url_safe = true, s = 63; break;
      default: break;
    }
    acc = (acc << 6) | s;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (standard && url_safe) return std::nullopt;
  const std::size_t data = symbols - pads;
  if (pads > 0) {
    // Canonical padding: whole quanta, '=' only to fill the last one.
    if (symbols % 4 != 0 || pads > 2 || data % 4 < 2) return std::nullopt;
  } else if (data % 4 == 1) {
    return std::nullopt;
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-zero trailing bits
  return written;
}

}  // namespace

std::optional<std::string> decode_base64_lenient(std::string_view input) {
  std::string out;
  out.resize(input.size() / 4 * 3 + 3);
  const auto size = decode_lenient(input.data(), input.size(), out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

std::optional<std::string> decode_base64_lenient(std::string&& text) {
  const auto size = decode_lenient(text.data(), text.size(), text.data());
  if (!size) return std::nullopt;
  text.resize(*size);
  return std::move(text);
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (i + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Well-formed sequences as the Unicode standard lists them: no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

std::optional<std::uint32_t> parse_unsigned(std::string_view s, std::uint32_t max) {
  return ip::parse_decimal_field(s, max);
}

bool range_within_bounds(std::string_view text, std::uint32_t lower, std::uint32_t upper) {
  std::string_view start_text = text;
  std::string_view end_text = text;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    start_text = text.substr(0, dash);
    end_text = text.substr(dash + 1);
  }
  const auto start = codec::parse_unsigned(text::trim(start_text), UINT32_MAX);
  const auto end = codec::parse_unsigned(text::trim(end_text), UINT32_MAX);
  return start && end && lower <= *start && *start <= *end && *end <= upper;
}

std::optional<std::string_view> next_split_by_chars_piece(SplitByChars& split) {
  if (split.done) return std::nullopt;
  const std::size_t at = split.rest.find_first_of(std::array{split.first, split.second}.data(), 0, 2);
  std::string_view piece = split.rest;
  if (at == std::string_view::npos) {
    split.done = true;
    split.rest = {};
  } else {
    piece = split.rest.substr(0, at);
    split.rest.remove_prefix(at + 1);
  }
  return text::trim(piece);
}

}  // namespace codec
