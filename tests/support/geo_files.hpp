#pragma once
// Geodata files for the tests of the caches that read them: real files the test writes and
// stamps, and file operations that count each read by file name.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/files.hpp"
#include "tests/support/geo_wire.hpp"

namespace geo_files {

// The real files, each read counted by its file name; a read can be made to throw once.
class CountingFiles final : public platform::PosixFileOps {
 public:
  std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) override {
    {
      std::lock_guard lock(mutex_);
      ++reads_[path.filename().string()];
    }
    if (throw_next_.exchange(false)) throw std::bad_alloc();
    return PosixFileOps::read_file(path);
  }
  int reads(const std::string& name) {
    std::lock_guard lock(mutex_);
    return reads_[name];
  }
  int total() {
    std::lock_guard lock(mutex_);
    int sum = 0;
    for (const auto& [name, count] : reads_) sum += count;
    return sum;
  }
  void throw_next() { throw_next_ = true; }

 private:
  std::mutex mutex_;
  std::map<std::string, int> reads_;
  std::atomic<bool> throw_next_{false};
};

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A last-write time the test chooses, so a change is never lost within the clock's resolution.
inline void stamp(const std::filesystem::path& path, int seconds) {
  static const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(path, base + std::chrono::seconds(seconds));
}

// A geosite entry holding one domain pattern.
inline std::string site_entry(std::string_view code, std::string_view domain) {
  return geo_wire::field_bytes(1,
                               geo_wire::field_bytes(1, code) + geo_wire::field_bytes(2, geo_wire::domain(2, domain)));
}

// A geoip entry holding one /24 block: `address` is its four bytes.
inline std::string ip_entry(std::string_view code, std::string_view address) {
  return geo_wire::field_bytes(
      1, geo_wire::field_bytes(1, code) +
             geo_wire::field_bytes(2, geo_wire::field_bytes(1, address) + geo_wire::field_varint(2, 24)));
}

}  // namespace geo_files
