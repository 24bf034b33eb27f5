#include "core/base/codec.hpp"

#include <array>

#include "core/base/ip.hpp"
#include "core/base/text.hpp"

namespace codec {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<std::string> decode_base64(std::string_view s, std::string_view alphabet, bool padded) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

  std::size_t data_len = s.size();
  if (padded) {
    // Canonical padding: whole quanta, '=' only to fill the last one.
    if (s.size() % 4 != 0) return std::nullopt;
    while (data_len > 0 && s[data_len - 1] == '=') --data_len;
    if (s.size() - data_len > 2) return std::nullopt;
    if (s.size() - data_len > 0 && data_len % 4 < 2) return std::nullopt;
  }
  if (data_len % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = value[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-zero trailing bits
  return out;
}

}  // namespace

std::optional<std::string> decode_base64_lenient(std::string_view input) {
  std::string s;
  s.reserve(input.size());
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t start = pos;
    if (!text::is_white_space(text::next_code_point(input, pos))) s.append(input.substr(start, pos - start));
  }
  if (auto r = decode_base64(s, kStandard, true)) return r;
  if (auto r = decode_base64(s, kStandard, false)) return r;
  if (auto r = decode_base64(s, kUrlSafe, true)) return r;
  return decode_base64(s, kUrlSafe, false);
}
std::optional<std::uint32_t> parse_unsigned(std::string_view s, std::uint32_t max) {
  return ip::parse_decimal_field(s, max);
}

}  // namespace codec
