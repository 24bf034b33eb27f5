#pragma once
// The geodata entries the site check's route explanation looks domains and addresses up in: only
// the codes a document's rules name, read once and kept until a data file changes.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/base/guarded.hpp"
#include "core/checks/route_explain.hpp"
#include "core/checks/routecheck.hpp"
#include "platform/base/files.hpp"

namespace storage {

// One per process, shared by the explanations running at once. Blocking (file reads).
class GeodataCache {
 public:
  explicit GeodataCache(std::shared_ptr<platform::FileOps> files) : files_(std::move(files)) {}

  // The entries of `wanted` found in `cores`/geosite.dat and geoip.dat. A code the file lacks is
  // remembered as absent; a file that cannot be read or parsed stores nothing, so the next call
  // tries again. Everything goes when a file's path or last-write time changes. The entries stay
  // valid for the caller after that.
  routecheck::RouteGeoData tables(const std::filesystem::path& cores, const sitecheck::WantedCodes& wanted);

 private:
  struct State {
    std::filesystem::path geosite_path;
    std::filesystem::path geoip_path;
    // None when the file could not be examined.
    std::optional<std::filesystem::file_time_type> geosite_time;
    std::optional<std::filesystem::file_time_type> geoip_time;
    routecheck::GeoSiteTable geosite;
    routecheck::GeoIpTable geoip;
    std::set<std::string, std::less<>> geosite_absent;
    std::set<std::string, std::less<>> geoip_absent;
  };

  std::shared_ptr<platform::FileOps> files_;
  guarded::Guarded<State> state_;
};

}  // namespace storage
