#pragma once
// A PNG file from straight RGBA pixels, for the icon files the program writes. The image data is
// stored, not compressed: icons are small, and this keeps the writer free of a deflate library.
#include <cstdint>
#include <span>
#include <string>

namespace png {

// 8-bit RGBA, rows top to bottom, `width` * `height` * 4 bytes; an empty text when the sizes do
// not match the pixels or either side is 0.
std::string encode_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

// The CRC-32 PNG chunks carry (the ISO-HDLC one, as zlib's crc32).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace png
