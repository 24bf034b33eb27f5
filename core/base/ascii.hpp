#pragma once
// Byte-level fast paths for the text helpers, for hot loops over short, nearly always ASCII texts
// (rule lists, JSON keys). Each gives exactly what its text:: counterpart gives.
#include <algorithm>
#include <string>
#include <string_view>

#include "core/base/text.hpp"

namespace ascii {

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool all_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return is_ascii(c); });
}

// text::trim. An ASCII byte is a code point of its own in any UTF-8 reading, so when both ends
// stop at ASCII bytes the byte walk is the whole answer; other ends take the code-point walk.
inline std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  if (begin < end && (!is_ascii(s[begin]) || !is_ascii(s[end - 1]))) return text::trim(s);
  return s.substr(begin, end - begin);
}

// text::ascii_lower into `out`, reusing its storage.
inline void lower_into(std::string& out, std::string_view s) {
  out.assign(s);
  for (char& c : out) c = lower(c);
}

// s.find_first_of(set, from) for a short set of ASCII bytes, compared in place: the library's
// version calls memchr over the set for every byte of `s`.
inline std::size_t find_first_of(std::string_view s, std::string_view set, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i)
    for (char c : set)
      if (s[i] == c) return i;
  return std::string_view::npos;
}

// a == b for short texts such as keys and words, compared in place rather than through a
// library call.
constexpr bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// a == b after ASCII lower-casing of `a`; `lowered` is already lower case.
inline bool equals_lowered(std::string_view a, std::string_view lowered) {
  return a.size() == lowered.size() && std::ranges::equal(a, lowered, [](char x, char y) { return lower(x) == y; });
}

inline bool ends_with_lowered(std::string_view a, std::string_view lowered) {
  return a.size() >= lowered.size() && equals_lowered(a.substr(a.size() - lowered.size()), lowered);
}

}  // namespace ascii
