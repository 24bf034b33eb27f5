#pragma once
// Version information and icons recorded per executable path, answered as the Windows calls give
// them: the block names its path, a query points into the recorded bytes, and an icon reads its
// recorded pixels row by row (fewer rows when the recording says so). Every sub-block asked for
// is recorded in order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/exe_resources.hpp"

namespace fakes {

struct RecordedIcon {
  bool has_colour = true;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::byte> colour = {};  // BGRA, top row first
  std::vector<std::byte> mask = {};    // the same layout
  // Rows a read returns at most (none: all it was asked for).
  std::optional<int> colour_rows = std::nullopt;
  std::optional<int> mask_rows = std::nullopt;
};

struct RecordedExe {
  // The Translation value's bytes; none: the query for it fails.
  std::optional<std::vector<std::byte>> translation = std::nullopt;
  // Translation key ("041904b0") to the FileDescription's UTF-16LE bytes (none: the query fails).
  std::map<std::string, std::optional<std::string>> descriptions = {};
  // False: the file has no version information at all.
  bool has_version = false;
  std::optional<RecordedIcon> icon = std::nullopt;
};

class RecordedExeResources final : public platform::ExeResources {
 public:
  std::map<std::string, RecordedExe> files;

  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  // How many mask reads were made.
  int mask_reads() const {
    std::lock_guard lock(mutex_);
    return *mask_reads_;
  }

  std::optional<std::vector<std::byte>> version_info(std::string_view path) const override {
    const auto it = files.find(std::string(path));
    if (it == files.end() || !it->second.has_version) return std::nullopt;
    std::vector<std::byte> block;
    for (char c : path) block.push_back(static_cast<std::byte>(c));
    return block;
  }

  std::optional<platform::VersionValue> query_version(std::span<const std::byte> block,
                                                      std::string_view sub_block) const override {
    {
      std::lock_guard lock(mutex_);
      queries_.emplace_back(sub_block);
    }
    const std::string path(reinterpret_cast<const char*>(block.data()), block.size());
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    const RecordedExe& exe = it->second;
    if (sub_block == "\\VarFileInfo\\Translation") {
      if (!exe.translation) return std::nullopt;
      return platform::VersionValue{exe.translation->data(), static_cast<std::uint32_t>(exe.translation->size())};
    }
    constexpr std::string_view kPrefix = "\\StringFileInfo\\";
    constexpr std::string_view kSuffix = "\\FileDescription";
    if (!sub_block.starts_with(kPrefix) || !sub_block.ends_with(kSuffix)) return std::nullopt;
    const std::string key(sub_block.substr(kPrefix.size(), sub_block.size() - kPrefix.size() - kSuffix.size()));
    const auto found = exe.descriptions.find(key);
    if (found == exe.descriptions.end() || !found->second) return std::nullopt;
    const std::string& units = *found->second;
    return platform::VersionValue{units.empty() ? nullptr : reinterpret_cast<const std::byte*>(units.data()),
                                  static_cast<std::uint32_t>(units.size() / 2)};
  }

  std::unique_ptr<platform::IconBitmaps> icon(std::string_view path, std::int32_t) const override {
    const auto it = files.find(std::string(path));
    if (it == files.end() || !it->second.icon) return nullptr;
    return std::make_unique<Bitmaps>(*it->second.icon, mask_reads_);
  }

 private:
  class Bitmaps final : public platform::IconBitmaps {
   public:
    Bitmaps(const RecordedIcon& icon, std::shared_ptr<int> mask_reads)
        : icon_(icon), mask_reads_(std::move(mask_reads)) {}
    bool has_colour() const override { return icon_.has_colour; }
    std::optional<std::pair<std::int32_t, std::int32_t>> colour_size() const override {
      return std::pair{icon_.width, icon_.height};
    }
    int read_rows(bool mask, std::int32_t width, std::int32_t height, std::span<std::byte> pixels) const override {
      if (mask) ++*mask_reads_;
      const auto& source = mask ? icon_.mask : icon_.colour;
      const auto limit = mask ? icon_.mask_rows : icon_.colour_rows;
      const int rows = std::min<int>(height, limit.value_or(height));
      const std::size_t bytes = std::min(source.size(), static_cast<std::size_t>(rows) * width * 4);
      std::copy_n(source.begin(), std::min(bytes, pixels.size()), pixels.begin());
      return rows;
    }

   private:
    RecordedIcon icon_;
    std::shared_ptr<int> mask_reads_;
  };

  mutable std::mutex mutex_;
  mutable std::vector<std::string> queries_;
  std::shared_ptr<int> mask_reads_ = std::make_shared<int>(0);
};

// UTF-16LE bytes of ASCII or BMP text given as UTF-16 units.
inline std::string utf16le(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

}  // namespace fakes
