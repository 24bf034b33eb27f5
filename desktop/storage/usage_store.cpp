/*
 * Keeps hourly traffic counters in memory and mirrors them to one JSON file. account_usage is the
 * main way in: it loads the history on first use, adds a sample to the current hour's bucket, and
 * saves when enough time has passed or the hour has turned. save_usage prunes old hours,
 * serialises the rest with write_usage and swaps the result in by rename; parse_usage reads the
 * same shape back. UsageState carries the history and the time marks between calls, while UsageIo
 * supplies the files, the path and the clock.
 */
#include "desktop/storage/usage_store.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "core/base/json/members.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "desktop/storage/store.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"

namespace storage {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;

// Plain decimal digits only: no sign, no blanks, no leading zero.
std::optional<std::uint64_t> hour_key(std::string_view key) {
  // "0" passes and "007" does not: with one spelling per number, two different keys cannot land on
  // the same hour.
  if (key.empty() || (key.size() > 1 && key.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  // Parsing stops at the first non-digit, so "12a" gives 12 with `end` short of the key's end; a
  // number beyond 64 bits sets `ec`. Both are refused.
  if (ec != std::errc{} || end != key.data() + key.size()) return std::nullopt;
  return value;
}

json::Result<std::array<std::uint64_t, 2>> read_pair(json::Reader in) {
  auto list = in.read_list([](json::Reader n) { return n.read_u64(); });
  if (!list) return std::unexpected(std::move(list).error());
  if (list->size() != 2) return std::unexpected(in.invalid_length(list->size(), "an array of length 2"));
  return std::array<std::uint64_t, 2>{(*list)[0], (*list)[1]};
}

json::Result<Bucket> read_bucket(json::Reader in) {
  Bucket bucket;
  // The four counters must be present, but "locations" may be missing because write_usage leaves
  // it out when it is empty.
  auto done = in.read_struct("Bucket", {
                                           json::required("up", bucket.up),
                                           json::required("down", bucket.down),
                                           json::required("directUp", bucket.directUp),
                                           json::required("directDown", bucket.directDown),
                                           json::with_default("locations", bucket.locations,
                                                              [](json::Reader l) { return l.read_map(read_pair); }),
                                       });
  return json::finish(std::move(done), std::move(bucket));
}

json::Result<UsageHours> read_hours(json::Reader in) {
  UsageHours hours;
  auto done = in.read_object("a map", [&](const json::Member& m) -> json::Status {
    const auto hour = hour_key(m.key);
    // One bad hour key fails the whole parse, so load_usage never works with part of a history.
    if (!hour) return std::unexpected(m.value.custom("invalid hour `" + std::string(m.key) + "`"));
    auto bucket = read_bucket(m.value);
    if (!bucket) return std::unexpected(std::move(bucket).error());
    hours.insert_or_assign(*hour, std::move(*bucket));
    return {};
  });
  return json::finish(std::move(done), std::move(hours));
}

}  // namespace

std::optional<std::filesystem::path> usage_path(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  return data_dir / "usage.json";
}

std::uint64_t hour_number(std::int64_t unix_ms) {
  // Whole hours, rounded down: 7,199,999 ms is hour 1 and 7,200,000 ms is hour 2. Testing the sign
  // first keeps a negative time from becoming a huge unsigned number.
  return unix_ms <= 0 ? 0 : static_cast<std::uint64_t>(unix_ms / kHourMs);
}

json::Result<UsageHours> parse_usage(std::string_view text) {
  return json::read(text, [](json::Reader in) -> json::Result<UsageHours> {
    UsageHours hours;
    auto done = in.read_struct("Usage", {json::required("hours", hours, read_hours)});
    return json::finish(std::move(done), std::move(hours));
  });
}

std::string write_usage(const UsageHours& hours) {
  json::Writer out;
  out.begin_object();
  out.key("hours");
  out.begin_object();
  for (const auto& [hour, bucket] : hours) {
    // std::to_string writes no leading zeros, the only form hour_key accepts.
    out.key(std::to_string(hour));
    out.begin_object();
    json::json_field_u64(out, "up", bucket.up);
    json::json_field_u64(out, "down", bucket.down);
    json::json_field_u64(out, "directUp", bucket.directUp);
    json::json_field_u64(out, "directDown", bucket.directDown);
    if (!bucket.locations.empty()) {
      out.key("locations");
      out.begin_object();
      for (const auto& [name, pair] : bucket.locations) {
        out.key(name);
        out.begin_array();
        out.unsigned_integer(pair[0]);
        out.unsigned_integer(pair[1]);
        out.end_array();
      }
      out.end_object();
    }
    out.end_object();
  }
  out.end_object();
  out.end_object();
  return out.take();
}

void prune_usage_hours(UsageHours& hours, std::int64_t now_ms) {
  const std::uint64_t current = hour_number(now_ms);
  // At hour 480,000 the cutoff is 478,512: that bucket stays and 478,511 goes. Early hours use 0,
  // as the unsigned subtraction would wrap.
  const std::uint64_t cutoff = current > kUsageKeepHours ? current - kUsageKeepHours : 0;
  hours.erase(hours.begin(), hours.lower_bound(cutoff));
}

UsageIo store_usage_io(Store& store, const std::filesystem::path& data_dir, const platform::Clock& clock) {
  // The result refers to the store and the clock without owning them, so both must outlive it.
  return UsageIo{.files = store.files(),
                 .path = usage_path(data_dir),
                 .clock = clock,
                 .set_aside = [&store](const std::filesystem::path& file, std::string_view reader_error) {
                   store.quarantine(file, refused_message(file, reader_error));
                 }};
}

void load_usage(UsageState& state, const UsageIo& io) {
  if (state.loaded) return;
  state.hours.clear();
  if (io.path) {
    if (auto text = io.files.read_file(*io.path)) {
      if (auto hours = parse_usage(*text))
        state.hours = std::move(*hours);
      else if (io.set_aside)
        io.set_aside(*io.path, hours.error().text());
    }
  }
  // The load counts as a save for timing: the 600 s and the hour change are measured from here.
  state.lastSave = io.clock.monotonic_ms();
  state.hour = hour_number(io.clock.now_ms());
  state.dirty = false;
  state.loaded = true;
}

bool save_usage(UsageState& state, const UsageIo& io) {
  if (!io.path) return false;
  prune_usage_hours(state.hours, io.clock.now_ms());
  const std::string text = write_usage(state.hours);
  // usage.json.tmp: the extension replaced by "json.tmp".
  std::filesystem::path temp = *io.path;
  temp.replace_extension("json.tmp");
  const auto fd = io.files.open_for_write(temp);
  if (!fd) return false;
  // The flush comes before the rename, so the new name is not given to text that is still
  // unwritten. A failed write skips the flush.
  const bool written = io.files.write_all(*fd, text) && io.files.flush(*fd);
  io.files.close(*fd);
  // Until this rename the previous usage.json is untouched, so a failure up to here costs no saved
  // history.
  if (!written || !io.files.rename_replace(temp, *io.path)) return false;
  state.dirty = false;
  state.lastSave = io.clock.monotonic_ms();
  state.hour = hour_number(io.clock.now_ms());
  return true;
}

namespace {

// Stops at the 64-bit maximum instead of wrapping. The test subtracts because a + b could itself
// overflow: for a = max - 5 and b = 10, a exceeds max - 10, so the result is max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void account_usage(UsageState& state, const UsageIo& io, const UsageDeltas& deltas, std::string_view location) {
  // Must run before the bucket is looked up, since a first load clears and replaces the map.
  load_usage(state, io);
  Bucket& bucket = state.hours[hour_number(io.clock.now_ms())];
  bucket.up = add_saturating(bucket.up, deltas.up);
  bucket.down = add_saturating(bucket.down, deltas.down);
  bucket.directUp = add_saturating(bucket.directUp, deltas.directUp);
  bucket.directDown = add_saturating(bucket.directDown, deltas.directDown);
  const std::string_view name = text::trim(location);
  if ((deltas.up > 0 || deltas.down > 0) && !name.empty()) {
    auto listed = bucket.locations.find(std::string(name));
    if (listed == bucket.locations.end()) {
      // The first 12 names get their own entry, and a thirteenth goes to the shared one.
      // try_emplace returns that entry if it already exists, so its counts keep adding up.
      const std::string key(bucket.locations.size() < kUsageLocationNames ? name : kOtherLocations);
      listed = bucket.locations.try_emplace(key, std::array<std::uint64_t, 2>{0, 0}).first;
    }
    listed->second[0] = add_saturating(listed->second[0], deltas.up);
    listed->second[1] = add_saturating(listed->second[1], deltas.down);
  }
  state.dirty = true;
  // Integer division: 599,999 ms gives 599 and waits, 600,000 ms gives 600 and saves. A failed
  // save leaves lastSave alone, so the next sample tries again.
  const bool due = (io.clock.monotonic_ms() - state.lastSave) / 1000 >= 600;
  if (due || state.hour != hour_number(io.clock.now_ms())) save_usage(state, io);
}

void flush_usage(UsageState& state, const UsageIo& io) {
  if (!state.loaded) {
    load_usage(state, io);
    return;
  }
  if (state.dirty) save_usage(state, io);
}

}  // namespace storage
