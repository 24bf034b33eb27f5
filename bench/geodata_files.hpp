#pragma once
// Geodata files at the size of the engines' own, generated once per benchmark run.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "tests/support/geo_wire.hpp"

namespace bench_geodata {

inline constexpr int kCodes = 1'500;
inline constexpr int kDomains = 500'000;
inline constexpr int kGeoipCodes = 250;

// 1,500 codes sharing 500,000 domain patterns, mostly kind 2 with some full, plain and regex
// patterns and attributes, as in the engines' own file.
inline const std::string& geosite_file() {
  static const std::string file = [] {
    std::string out;
    const int per_code = kDomains / kCodes;
    int written = 0;
    for (int c = 0; c < kCodes; ++c) {
      std::string entry = geo_wire::field_bytes(1, fmt::format("CODE-{}", c));
      const int n = c == kCodes - 1 ? kDomains - written : per_code;
      for (int d = 0; d < n; ++d, ++written) {
        const std::string value = fmt::format("site{}-{}.example", c, d);
        std::string pattern;
        switch (d % 20) {
          case 0: pattern = geo_wire::domain(3, value); break;
          case 1: pattern = geo_wire::domain(0, fmt::format("kw{}x{}", c, d)); break;
          case 2: pattern = geo_wire::domain(1, fmt::format("^ad{}-[0-9]+\\.example$", d)); break;
          case 3: pattern = geo_wire::domain(2, value, {"ads"}); break;
          default: pattern = geo_wire::domain(2, value); break;
        }
        entry += geo_wire::field_bytes(2, pattern);
      }
      out += geo_wire::field_bytes(1, entry);
    }
    return out;
  }();
  return file;
}

// 250 codes of 40 IPv4 blocks each (field 2: a CIDR message of the address bytes and the prefix).
inline const std::string& geoip_file() {
  static const std::string file = [] {
    std::string out;
    for (int c = 0; c < kGeoipCodes; ++c) {
      std::string entry = geo_wire::field_bytes(1, fmt::format("C{}", c));
      for (int b = 0; b < 40; ++b) {
        const std::string address{static_cast<char>(10 + c % 200), static_cast<char>(b), 0, 0};
        entry += geo_wire::field_bytes(2, geo_wire::field_bytes(1, address) + geo_wire::field_varint(2, 16));
      }
      out += geo_wire::field_bytes(1, entry);
    }
    return out;
  }();
  return file;
}

// A cores folder with the generated data files, made once per run and removed at its end.
class CoresFolder {
 public:
  CoresFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("q58-bench-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::ofstream(path_ / "geosite.dat", std::ios::binary) << geosite_file();
    std::ofstream(path_ / "geoip.dat", std::ios::binary) << geoip_file();
  }
  ~CoresFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline const CoresFolder& cores() {
  static const CoresFolder folder;
  return folder;
}

}  // namespace bench_geodata
