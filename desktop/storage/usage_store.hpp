#pragma once
// "usage.json": the bytes through the tunnel and around it, hour by hour for the last 62 days,
// with the tunnel bytes of each location inside the hour. One state per process behind one
// lock, shared by the traffic poller and the usage commands; loaded by its first user.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"

namespace platform {
class Clock;
class FileOps;
}  // namespace platform

namespace storage {

struct Bucket {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t directUp = 0;
  std::uint64_t directDown = 0;
  // Location name to its tunnel bytes [upload, download] in this hour.
  std::map<std::string, std::array<std::uint64_t, 2>> locations{};
  bool operator==(const Bucket&) const = default;
};

// Hour number (Unix milliseconds / 3,600,000) to its bucket.
using UsageHours = std::map<std::uint64_t, Bucket>;

// Buckets older than this many hours before the current one are dropped: 62 days.
inline constexpr std::uint64_t kUsageKeepHours = 1488;

struct UsageState {
  bool loaded = false;
  UsageHours hours;
  std::int64_t lastSave = 0;  // monotonic milliseconds of the last save, or of the load
  std::uint64_t hour = 0;     // hour number at the last save, or at the load
  bool dirty = false;         // changes not saved yet
};

// "usage.json" in the data folder; none while the data folder is not known (empty).
std::optional<std::filesystem::path> usage_path(const std::filesystem::path& data_dir);

// The hour number of Unix milliseconds; 0 for any time before 1970.
std::uint64_t hour_number(std::int64_t unix_ms);

// The file's content. Fails on anything unreadable: a missing counter, an hour key that is not
// a decimal number of 64 bits, a location that is not two counters, a repeated record member.
json::Result<UsageHours> parse_usage(std::string_view text);

// {"hours":{"<hour>":{"up":…,"down":…,"directUp":…,"directDown":…,"locations":{…}}}}, compact;
// "locations" only when not empty. The file and the traffic_usage answer alike.
std::string write_usage(const UsageHours& hours);

// Removes the buckets more than kUsageKeepHours hours before the hour of `now_ms`.
void prune_usage_hours(UsageHours& hours, std::int64_t now_ms);

// What the usage state is loaded from and saved to. The caller holds the usage lock around every
// call below, for the whole operation, and runs it where blocking is allowed.
struct UsageIo {
  platform::FileOps& files;
  std::optional<std::filesystem::path> path;  // none: the history lives in memory only
  const platform::Clock& clock;
  // Moves a usage.json that does not parse out of the way (the store's quarantine), so the next
  // save cannot overwrite the history in it; empty: left where it is.
  std::function<void(const std::filesystem::path& file, std::string_view reader_error)> set_aside{};
};

class Store;
// The program's: the store's file seam, usage.json in `data_dir` (none while it is empty), and an
// unparsable file quarantined as usage.broken.json (usage.broken-2.json, ... when taken).
UsageIo store_usage_io(Store& store, const std::filesystem::path& data_dir, const platform::Clock& clock);

// Loads the state once: a missing or unreadable file (or no path) gives an empty history,
// quietly; a file that does not parse is set aside first. A loaded state is left as it is.
void load_usage(UsageState& state, const UsageIo& io);

// Writes the pruned history to usage.json.tmp, flushed, and moves it over usage.json. True when
// saved; a failure is silent, leaves the state dirty and the temporary file where it is.
bool save_usage(UsageState& state, const UsageIo& io);

struct UsageDeltas {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t directUp = 0;
  std::uint64_t directDown = 0;
};

// Locations a bucket names before further ones share "…".
inline constexpr std::size_t kUsageLocationNames = 12;
inline constexpr std::string_view kOtherLocations = "\xE2\x80\xA6";  // "…"

// Adds one sample's bytes to the current hour (loading first), the tunnel bytes also to the
// location; saves when 600 s passed since the last save or the hour changed since it.
void account_usage(UsageState& state, const UsageIo& io, const UsageDeltas& deltas, std::string_view location);

// At a poller's end: loads a state not loaded yet (and saves nothing), saves a dirty one.
void flush_usage(UsageState& state, const UsageIo& io);

}  // namespace storage
