/*
 * Reduces a list of texts to one fixed-width identifier; the initializer-list overload only wraps
 * its argument in a span, so both give the same result.
 */
#include "core/wireguard.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace wireguard {

std::string fingerprint_strings(std::span<const std::string_view> texts) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 0x100000001b3ULL; };
  for (std::string_view t : texts) {
    for (char c : t) mix(static_cast<unsigned char>(c));
    mix(0x1F);  // keeps ("ab","c") apart from ("a","bc")
  }
  // Zero padding keeps the width constant; an empty list yields the start value,
  // "cbf29ce484222325".
  return fmt::format("{:016x}", hash);
}

std::string fingerprint_strings(std::initializer_list<std::string_view> texts) {
  return fingerprint_strings(std::span<const std::string_view>(texts.begin(), texts.size()));
}

}  // namespace wireguard
