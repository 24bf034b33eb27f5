#pragma once
// Writes Protocol Buffers wire bytes for geodata tests and benchmarks.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace geo_wire {

inline std::string varint(std::uint64_t n) {
  std::string out;
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out;
}

inline std::string field_varint(std::uint64_t number, std::uint64_t value) {
  return varint(number << 3) + varint(value);
}

inline std::string field_bytes(std::uint64_t number, std::string_view data) {
  std::string out = varint(number << 3 | 2);
  out += varint(data.size());
  out += data;
  return out;
}

// One geosite domain pattern with its attribute names.
inline std::string domain(std::uint64_t kind, std::string_view value,
                          std::initializer_list<std::string_view> attributes = {}) {
  std::string msg = field_varint(1, kind) + field_bytes(2, value);
  for (std::string_view a : attributes) msg += field_bytes(3, field_bytes(1, a));
  return msg;
}

// A whole geosite.dat or geoip.dat whose entries hold only these codes.
inline std::string file_of_codes(std::initializer_list<std::string_view> codes) {
  std::string file;
  for (std::string_view code : codes) file += field_bytes(1, field_bytes(1, code));
  return file;
}

}  // namespace geo_wire
