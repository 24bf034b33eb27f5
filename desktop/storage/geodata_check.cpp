/*
 * Answers which geosite and geoip codes can be resolved, from two data files and, for sing-box,
 * the names in the rules folder. The data files' index is cached together with the folder and both
 * file stamps, and is reused only while all three match. check first gets that index and then, for
 * sing-box alone, combines it with a fresh listing.
 */
#include "desktop/storage/geodata_check.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/checks/geodata.hpp"

namespace storage {
namespace {

std::optional<std::unordered_set<std::string>> read_codes(platform::FileOps& files, const std::filesystem::path& path) {
  const auto bytes = files.read_file(path);
  if (!bytes) return std::nullopt;
  auto codes = geodata::list_geo_codes(*bytes);
  if (!codes) return std::nullopt;
  return std::move(*codes);
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // The type is tested before the error because a missing file may set the error code too. The
  // other way round, a missing file would be reported as one whose metadata cannot be read.
  if (status.type() == std::filesystem::file_type::not_found) return FileStamp{};
  if (ec) return std::nullopt;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return FileStamp{.present = true, .written = written};
}

std::expected<std::filesystem::directory_iterator, std::error_code> open_directory_listing(
    const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) return std::unexpected(ec);
  return listing;
}

std::shared_ptr<const rules::GeodataIndex> GeodataCheck::data_file_index(const std::filesystem::path& cores) {
  const auto geosite_path = cores / "geosite.dat";
  const auto geoip_path = cores / "geoip.dat";
  // The stamps are taken before the files are read. If a file is replaced in between, the new
  // content is stored under the old stamp, so the next call sees a different stamp and reads
  // again.
  const auto geosite_stamp = file_stamp(geosite_path);
  const auto geoip_stamp = file_stamp(geoip_path);
  // Held while the files are read: callers at the same time wait for one read instead of
  // reading the same files each. A poisoned slot still holds a whole entry or none.
  auto cache = cache_.lock();
  // One entry covers both files: if only geoip.dat has a new write time, geosite.dat is read again
  // as well.
  if (*cache && geosite_stamp && geoip_stamp && (*cache)->cores == cores && (*cache)->geosite == *geosite_stamp &&
      (*cache)->geoip == *geoip_stamp)
    return (*cache)->index;
  auto geosite = read_codes(*files_, geosite_path);
  if (!geosite) return nullptr;
  auto geoip = read_codes(*files_, geoip_path);
  if (!geoip) return nullptr;
  auto index = std::make_shared<rules::GeodataIndex>();
  index->geosite.insert(std::make_move_iterator(geosite->begin()), std::make_move_iterator(geosite->end()));
  index->geoip.insert(std::make_move_iterator(geoip->begin()), std::make_move_iterator(geoip->end()));
  // Stamps that could not be taken match nothing later: the next call reads again.
  if (geosite_stamp && geoip_stamp)
    *cache = Entry{.cores = cores, .geosite = *geosite_stamp, .geoip = *geoip_stamp, .index = index};
  return index;
}

std::optional<rules::GeodataIndex> GeodataCheck::check(const std::filesystem::path& cores,
                                                       settings::EngineKind engine) {
  const auto data_files = data_file_index(cores);
  if (!data_files) return std::nullopt;
  // The other engines get a copy of the shared index, so a caller may change its result without
  // touching the cached one.
  if (engine != settings::EngineKind::sing_box) return *data_files;
  auto listing = open_directory_listing(cores / "rules");
  if (!listing) return std::nullopt;
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::move(*listing); !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  return geodata::rule_set_index(names, *data_files);
}

}  // namespace storage
