/*
 * Checks the PNG writer by reading its output back with a small decoder written only for these
 * tests. The decoder walks the chunks, joins the IDAT data into one zlib stream, unpacks its
 * stored blocks and strips the filter byte from each row, so the pixels can be compared with the
 * input. It borrows the writer's own CRC function, which is why one test pins that function to a
 * known value.
 */
#include "core/base/png_encode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Big-endian, as PNG stores its numbers: 00 00 01 00 gives 256. The cast keeps bytes from 0x80 up
// from being sign-extended where char is signed. The caller makes sure four bytes are there.
std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads back what the writer makes (stored blocks, filter 0), checking every length and checksum
// on the way; none on the first mismatch.
std::optional<Decoded> read_back(std::string_view file) {
  if (file.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
  Decoded out;
  std::string zlib;
  for (std::size_t at = 8; at < file.size();) {
    // A chunk with no data still takes 12 bytes: length, type and CRC, four each.
    if (at + 12 > file.size()) return std::nullopt;
    const std::uint32_t len = be32(file, at);
    if (at + 12 + len > file.size()) return std::nullopt;
    const std::string_view type = file.substr(at + 4, 4);
    const std::string_view data = file.substr(at + 8, len);
    const auto* typed = reinterpret_cast<const std::uint8_t*>(file.data() + at + 4);
    // The CRC covers the type and the data but not the length field, hence len + 4 bytes counted
    // from the type.
    if (png::crc32({typed, len + 4}) != be32(file, at + 8 + len)) return std::nullopt;
    if (type == "IHDR") {
      out.width = be32(data, 0);
      out.height = be32(data, 4);
      // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace all 0. The
      // explicit length is needed because the literal holds zero bytes.
      if (data.substr(8) != std::string_view("\x08\x06\x00\x00\x00", 5)) return std::nullopt;
    } else if (type == "IDAT") {
      zlib += data;
    } else if (type == "IEND") {
      if (at + 12 != file.size()) return std::nullopt;
    }
    at += 12 + len;
  }
  if (zlib.size() < 6 || zlib.substr(0, 2) != "\x78\x01") return std::nullopt;
  std::string raw;
  std::size_t at = 2;
  for (bool last = false; !last;) {
    last = zlib[at] == 1;
    const std::uint32_t len = static_cast<std::uint8_t>(zlib[at + 1]) | static_cast<std::uint8_t>(zlib[at + 2]) << 8;
    const std::uint32_t nlen = static_cast<std::uint8_t>(zlib[at + 3]) | static_cast<std::uint8_t>(zlib[at + 4]) << 8;
    // A stored block gives its length twice, the second time with all bits flipped: 0x0005 goes
    // with 0xFFFA.
    if ((len ^ nlen) != 0xffff) return std::nullopt;
    raw += zlib.substr(at + 5, len);
    at += 5 + len;
  }
  // Adler-32 over the unpacked bytes, filter bytes included. A single byte 7 would give a = 8 and
  // b = 8, so 0x00080008.
  std::uint32_t a = 1, b = 0;
  for (const char c : raw) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  if (at + 4 != zlib.size() || be32(zlib, at) != ((b << 16) | a)) return std::nullopt;
  const std::size_t stride = std::size_t{out.width} * 4;
  // Each row is one filter byte plus its pixels: 7 × 2 gives 2 × (28 + 1) = 58 bytes.
  if (raw.size() != out.height * (stride + 1)) return std::nullopt;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    if (raw[y * (stride + 1)] != 0) return std::nullopt;
    const auto* row = reinterpret_cast<const std::uint8_t*>(raw.data() + y * (stride + 1) + 1);
    out.rgba.insert(out.rgba.end(), row, row + stride);
  }
  return out;
}

TEST(PngEncode, TheChecksumIsTheStandardOne) {
  const std::string_view check = "123456789";
  EXPECT_EQ(png::crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
}

// With filter bytes, 256 × 256 comes to 256 × 1025 = 262400 bytes, so at least five stored blocks.
TEST(PngEncode, ThePixelsReadBackUnchanged) {
  struct Case {
    std::string_view name;
    std::uint32_t width, height;
  };
  // 256 × 256 needs more than one stored block (a block holds at most 65535 bytes).
  const Case cases[] = {{"one pixel", 1, 1}, {"wide", 7, 2}, {"tall", 1, 9}, {"several blocks", 256, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> rgba(std::size_t{c.width} * c.height * 4);
    // As 31 is odd, any 256 consecutive bytes all differ, so swapped channels or a shifted row
    // start would show.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto read = read_back(png::encode_rgba(c.width, c.height, rgba));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->width, c.width);
    EXPECT_EQ(read->height, c.height);
    EXPECT_EQ(read->rgba, rgba);
  }
}

TEST(PngEncode, SizesThatDoNotMatchThePixelsGiveNothing) {
  struct Case {
    std::string_view name;
    std::uint32_t width, height;
    std::size_t bytes;
  };
  // In the two zero-sized cases 0 bytes do equal width × height × 4, so comparing lengths alone
  // would not refuse them.
  const Case cases[] = {{"no width", 0, 2, 0},
                        {"no height", 2, 0, 0},
                        {"a byte short", 2, 2, 15},
                        {"a byte over", 2, 2, 17},
                        {"rows too few", 2, 3, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> rgba(c.bytes, 0x80);
    EXPECT_EQ(png::encode_rgba(c.width, c.height, rgba), "");
  }
}

}  // namespace
