/*
 * Keeps parsed entries of the two geodata files between calls. A call compares paths and write
 * times with those of the cached state, drops the state when one differs, reads a file only for
 * codes that have no answer yet, and hands out copies of the wanted entries. The state lock is
 * held from the comparison to the copying, so concurrent calls do not see a half-filled table.
 */
#include "desktop/storage/site_geodata.hpp"

#include <utility>
#include <vector>

#include "desktop/storage/geodata_check.hpp"

namespace storage {
namespace {

// An absent file and one that cannot be examined both give none. Two none values compare equal, so
// a file that stays missing does not reset the cache.
std::optional<std::filesystem::file_time_type> written(const std::filesystem::path& path) {
  const auto stamp = storage::file_stamp(path);
  if (!stamp || !stamp->present) return std::nullopt;
  return stamp->written;
}

// The wanted codes neither loaded nor known to be absent.
template <class Table>
std::vector<std::string> unknown(const std::vector<std::string>& wanted, const Table& loaded,
                                 const std::set<std::string, std::less<>>& absent) {
  std::vector<std::string> out;
  for (const std::string& code : wanted)
    if (!loaded.contains(code) && !absent.contains(code)) out.push_back(code);
  return out;
}

// Reads the file once for the codes not seen yet; a failed read or parse stores nothing.
template <class Table, class Read>
void load(platform::FileOps& files, const std::filesystem::path& path, const std::vector<std::string>& codes,
          Table& loaded, std::set<std::string, std::less<>>& absent, Read read) {
  // Each wanted code already has an answer, so the file is not read.
  if (codes.empty()) return;
  const auto bytes = files.read_file(path);
  if (!bytes) return;
  auto entries = read(*bytes, codes);
  if (!entries) return;
  Table shared = routecheck::share_entries(std::move(*entries));
  // Each code asked for ends up in `loaded` or `absent`. With "a" found and "b" not, a later call
  // for both reads nothing.
  for (const std::string& code : codes) {
    if (auto found = shared.find(code); found != shared.end())
      loaded.emplace(code, std::move(found->second));
    else
      absent.insert(code);
  }
}

// Wanted codes that were not loaded are simply left out of the result.
template <class Table>
Table taken(const std::vector<std::string>& wanted, const Table& loaded) {
  Table out;
  for (const std::string& code : wanted)
    if (auto found = loaded.find(code); found != loaded.end()) out.emplace(code, found->second);
  return out;
}

}  // namespace

routecheck::RouteGeoData GeodataCache::tables(const std::filesystem::path& cores,
                                              const sitecheck::WantedCodes& wanted) {
  const auto geosite_path = cores / "geosite.dat";
  const auto geoip_path = cores / "geoip.dat";
  // Held while the files are examined and read, so that explanations at once read them once.
  auto state = state_.lock();
  // The times are taken before the files are read: a file replaced in between shows another time
  // at the next call and is read again.
  const auto geosite_time = written(geosite_path);
  const auto geoip_time = written(geoip_path);
  // A change of one file drops the entries of both. At the first call the stored paths are still
  // empty, so the state is set up here.
  if (state->geosite_path != geosite_path || state->geoip_path != geoip_path || state->geosite_time != geosite_time ||
      state->geoip_time != geoip_time) {
    *state = State{.geosite_path = geosite_path,
                   .geoip_path = geoip_path,
                   .geosite_time = geosite_time,
                   .geoip_time = geoip_time,
                   .geosite = {},
                   .geoip = {},
                   .geosite_absent = {},
                   .geoip_absent = {}};
  }
  load(*files_, geosite_path, unknown(wanted.geosite, state->geosite, state->geosite_absent), state->geosite,
       state->geosite_absent, [](std::string_view file, const std::vector<std::string>& codes) {
         return routecheck::read_geosite_entries(file, codes);
       });
  load(*files_, geoip_path, unknown(wanted.geoip, state->geoip, state->geoip_absent), state->geoip, state->geoip_absent,
       [](std::string_view file, const std::vector<std::string>& codes) {
         return routecheck::read_geoip_entries(file, codes);
       });
  return {.geosite = taken(wanted.geosite, state->geosite), .geoip = taken(wanted.geoip, state->geoip)};
}

}  // namespace storage
