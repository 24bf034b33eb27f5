#pragma once
// Which geosite categories and geoip codes the engines can resolve from the cores folder: the
// data files' index, rebuilt only when a file changes, and for sing-box its rule-set files.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "core/base/guarded.hpp"
#include "core/routing/rules.hpp"
#include "desktop/model/settings.hpp"
#include "platform/base/files.hpp"

namespace storage {

// Whether a file is there and when it was last written (full resolution).
struct FileStamp {
  bool present = false;
  std::filesystem::file_time_type written{};
  bool operator==(const FileStamp&) const = default;
};

// A missing file is a stamp with `present` false; absent when the metadata cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The listing of a folder's entries; the error when the folder cannot be opened.
std::expected<std::filesystem::directory_iterator, std::error_code> open_directory_listing(
    const std::filesystem::path& folder);

// One per process, shared by every caller. Blocking (file reads): callers run it on the
// blocking pool. The data files are read through `files` only when the folder or a file's stamp
// differs from the cached entry's; the rule-set folder is listed on every sing-box call.
class GeodataCheck {
 public:
  explicit GeodataCheck(std::shared_ptr<platform::FileOps> files) : files_(std::move(files)) {}

  // None when a data file is missing, unreadable or damaged (the cache then stays as it was), or,
  // for sing-box, when `cores`/rules cannot be listed.
  std::optional<rules::GeodataIndex> check(const std::filesystem::path& cores, settings::EngineKind engine);

 private:
  struct Entry {
    std::filesystem::path cores;
    FileStamp geosite;
    FileStamp geoip;
    std::shared_ptr<const rules::GeodataIndex> index;
  };

  std::shared_ptr<const rules::GeodataIndex> data_file_index(const std::filesystem::path& cores);

  std::shared_ptr<platform::FileOps> files_;
  guarded::Guarded<std::optional<Entry>> cache_;
};

}  // namespace storage
