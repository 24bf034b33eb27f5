#pragma once
// Byte tests eight at a time in one 64-bit word, for the scanners of short texts (JSON strings,
// share links). Each marks a byte by its high bit. A mark is exact for the lowest byte that
// matches; a borrow can mark bytes above it, so a scan stops at the lowest mark and looks again.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace swar {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The eight bytes at `p`, the first in the lowest byte.
inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Bytes of `w` equal to `c`.
constexpr std::uint64_t equal_to(std::uint64_t w, char c) {
  const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHigh;
}

// Bytes of `w` below `n`, for `n` up to 128 (bytes beyond ASCII are never below it).
constexpr std::uint64_t below(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHigh; }

// Bytes of `w` beyond ASCII (exact for every byte).
constexpr std::uint64_t beyond_ascii(std::uint64_t w) { return w & kHigh; }

// The index of the lowest marked byte; `marks` is not zero.
inline std::size_t first(std::uint64_t marks) { return static_cast<std::size_t>(std::countr_zero(marks)) / 8; }

}  // namespace swar
