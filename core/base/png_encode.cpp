/*
 * Builds a whole PNG file in memory from RGBA pixels. encode_rgba checks the sizes, lays the rows
 * out behind filter bytes, wraps them with zlib_stored and hands each part to chunk, which frames
 * it with a length and a checksum. The checksum comes from crc32, over a table computed at compile
 * time. The numbers of the PNG layer go through put32, high byte first.
 */
#include "core/base/png_encode.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace png {
namespace {

// 0xEDB88320 is the CRC-32 polynomial with its bits reversed, which is why `c` shifts right.
constexpr std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr auto kCrcTable = crc_table();

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The checksum covers type and data but not the length, so `start` is taken after the length is
// written.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out += type;
  out += data;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data() + start);
  put32(out, crc32({bytes, out.size() - start}));
}

// A zlib stream of stored deflate blocks.
std::string zlib_stored(std::string_view raw) {
  constexpr std::size_t kBlock = 65535;
  std::string out = "\x78\x01";
  std::size_t at = 0;
  // A stored block has a 16-bit length, hence 65535. Testing at the end writes one final block
  // even for empty input.
  do {
    const std::size_t len = std::min(kBlock, raw.size() - at);
    const bool last = at + len == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(~len & 0xff));
    out.push_back(static_cast<char>((~len >> 8) & 0xff));
    out.append(raw.substr(at, len));
    at += len;
  } while (at < raw.size());
  // Adler-32 of the uncompressed data.
  std::uint32_t a = 1, b = 0;
  for (const char c : raw) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  crc = ~crc;
  for (const std::uint8_t byte : bytes) crc = kCrcTable[(crc ^ byte) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::string encode_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  // The division comes first because the product could wrap; the product then refuses leftovers,
  // such as 9 bytes for 2 by 1 pixels.
  if (width == 0 || height == 0 || rgba.size() / 4 / width != height || rgba.size() != std::size_t{width} * height * 4)
    return {};
  std::string header;
  put32(header, width);
  put32(header, height);
  // 8 bits per channel, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
  header += std::string_view("\x08\x06\x00\x00\x00", 5);
  // Each row behind filter type 0 (none).
  std::string raw;
  raw.reserve(std::size_t{height} * (std::size_t{width} * 4 + 1));
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgba.data() + y * stride), stride);
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", zlib_stored(raw));
  chunk(out, "IEND", {});
  return out;
}

}  // namespace png
