/*
 * Checks the history of traffic counters per hour, from the JSON text of usage.json to the moments
 * at which it is saved. The first tests call the pure parts: parsing, writing, pruning and hour
 * numbering. The rest load, account and flush a UsageState over a temporary folder with a manual
 * clock. The first accounting loads the file, a sample goes into the bucket of the clock's hour,
 * and a save is due on a new hour or 600 s after the last save or load. So the order of clock
 * moves and account calls decides what is on disk.
 */
#include "desktop/storage/usage_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using storage::Bucket;
using storage::UsageHours;

// Hours count from 1970, so n * kHourMs is the first millisecond of hour n and one millisecond
// less still belongs to hour n - 1.
constexpr std::int64_t kHourMs = 3'600'000;

// Different spellings must give equal values, so dropping the positional form or the last-one-wins
// rule for repeated hours and locations fails here.
TEST(UsageFile, AcceptedSpellings) {
  const UsageHours one{{5, {.up = 1, .down = 2, .directUp = 3, .directDown = 4}}};
  const UsageHours with_locations{
      {5, {.up = 1, .down = 2, .directUp = 3, .directDown = 4, .locations = {{"Riga", {7, 8}}}}}};
  struct Case {
    std::string_view name;
    std::string_view text;
    UsageHours expected;
  } cases[] = {
      {"the written form", R"({"hours":{"5":{"up":1,"down":2,"directUp":3,"directDown":4}}})", one},
      {"members in any order, unknown ones skipped",
       R"({"x":1,"hours":{"5":{"directDown":4,"extra":[1],"directUp":3,"down":2,"up":1}}})", one},
      {"with locations", R"({"hours":{"5":{"up":1,"down":2,"directUp":3,"directDown":4,"locations":{"Riga":[7,8]}}}})",
       with_locations},
      {"a repeated hour keeps the last",
       R"({"hours":{"5":{"up":9,"down":9,"directUp":9,"directDown":9},"5":{"up":1,"down":2,"directUp":3,"directDown":4}}})",
       one},
      {"a repeated location keeps the last",
       R"({"hours":{"5":{"up":1,"down":2,"directUp":3,"directDown":4,"locations":{"Riga":[0,0],"Riga":[7,8]}}}})",
       with_locations},
      {"positional records", R"([{"5":[1,2,3,4,{"Riga":[7,8]}]}])", with_locations},
      {"positional bucket without locations", R"({"hours":{"5":[1,2,3,4]}})", one},
      {"no hours at all", R"({"hours":{}})", {}},
      {"the largest hour", R"({"hours":{"18446744073709551615":{"up":0,"down":0,"directUp":0,"directDown":0}}})",
       UsageHours{{18446744073709551615u, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = storage::parse_usage(c.text);
    // Asserted because the next line dereferences the result; a refusal ends the whole test, and
    // the remaining cases do not run.
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// One bad member refuses the whole text, even when the rest of the bucket is good. Unlike a
// repeated hour or location, a repeated counter is an error. 18446744073709551616 is one past the
// largest hour accepted above, so the key must be range-checked and not wrap to 0.
TEST(UsageFile, RefusedTexts) {
  struct Case {
    std::string_view name;
    std::string_view text;
  } cases[] = {
      {"no hours", R"({})"},
      {"a bucket without directUp", R"({"hours":{"5":{"up":1,"down":2,"directDown":4}}})"},
      {"an hour that is not a number", R"({"hours":{"x":{"up":1,"down":2,"directUp":3,"directDown":4}}})"},
      {"a negative hour", R"({"hours":{"-1":{"up":1,"down":2,"directUp":3,"directDown":4}}})"},
      {"an hour past 64 bits", R"({"hours":{"18446744073709551616":{"up":1,"down":2,"directUp":3,"directDown":4}}})"},
      {"an hour with a blank", R"({"hours":{" 5":{"up":1,"down":2,"directUp":3,"directDown":4}}})"},
      {"an empty hour key", R"({"hours":{"":{"up":1,"down":2,"directUp":3,"directDown":4}}})"},
      {"a repeated counter", R"({"hours":{"5":{"up":1,"up":1,"down":2,"directUp":3,"directDown":4}}})"},
      {"a negative counter", R"({"hours":{"5":{"up":-1,"down":2,"directUp":3,"directDown":4}}})"},
      {"a location of three counters",
       R"({"hours":{"5":{"up":1,"down":2,"directUp":3,"directDown":4,"locations":{"a":[1,2,3]}}}})"},
      {"a location of one counter",
       R"({"hours":{"5":{"up":1,"down":2,"directUp":3,"directDown":4,"locations":{"a":[1]}}}})"},
      {"hours as a list", R"({"hours":[]})"},
      {"not JSON", R"({"hours":{})"},
      {"trailing text", R"({"hours":{}} x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(storage::parse_usage(c.text));
  }
}

TEST(UsageFile, WrittenCompactInHourOrderWithLocationsOnlyWhenThere) {
  // Hour 10 is listed before 9 and location b before a, so the order in the text cannot come from
  // the order of insertion. The counter of hour 9 is the largest 64-bit value and must come out
  // digit for digit, which a detour through a double would not manage. Its zero counters are
  // written too, since the parser refuses a bucket that lacks one such as directUp.
  const UsageHours hours{
      {10, {.up = 1, .down = 2, .directUp = 3, .directDown = 4, .locations = {{"b", {5, 6}}, {"a", {7, 8}}}}},
      {9, {.up = 18446744073709551615u}},
  };
  const std::string text = storage::write_usage(hours);
  // Hours in numeric order (9 before 10, which byte order would swap), names in byte order.
  EXPECT_EQ(text, R"({"hours":{"9":{"up":18446744073709551615,"down":0,"directUp":0,"directDown":0},)"
                  R"("10":{"up":1,"down":2,"directUp":3,"directDown":4,"locations":{"a":[7,8],"b":[5,6]}}}})");
  // A failed parse compares unequal to the hours, so this covers both that the text is accepted
  // and that nothing is lost.
  EXPECT_EQ(storage::parse_usage(text), hours);
  EXPECT_EQ(storage::write_usage({}), R"({"hours":{}})");
}

// The oldest hour kept is the current one minus 1488: at hour 2000 that is 512, so 511 goes. The
// last millisecond of hour 2000 gives the same bound. At hour 100 the subtraction would pass below
// zero, which in unsigned hours would wrap to a huge bound and drop everything; the history must
// stay whole instead.
TEST(UsageFile, PruningKeepsTheLast1488Hours) {
  struct Case {
    std::string_view name;
    std::int64_t now_ms;
    std::vector<std::uint64_t> before, after;
  } cases[] = {
      {"1489 hours old goes, 1488 stays", 2000 * kHourMs + 5, {511, 512, 2000}, {512, 2000}},
      {"the last millisecond of an hour", 2001 * kHourMs - 1, {511, 512}, {512}},
      {"early times keep everything", 100 * kHourMs, {0, 1, 100}, {0, 1, 100}},
      {"before 1970 counts as 1970", -5 * kHourMs, {0, 7}, {0, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageHours hours;
    // Empty buckets are enough, because the case lists compare the hour keys and not the counters.
    for (auto h : c.before) hours[h] = {};
    storage::prune_usage_hours(hours, c.now_ms);
    std::vector<std::uint64_t> kept;
    for (const auto& [h, bucket] : hours) kept.push_back(h);
    EXPECT_EQ(kept, c.after);
  }
}

// Time is rounded down to whole hours, and a time before 1970 gives hour 0 instead of a wrapped
// unsigned number.
TEST(UsageFile, HourNumbers) {
  EXPECT_EQ(storage::hour_number(-1), 0u);
  EXPECT_EQ(storage::hour_number(0), 0u);
  EXPECT_EQ(storage::hour_number(kHourMs - 1), 0u);
  EXPECT_EQ(storage::hour_number(kHourMs), 1u);
}

// No data folder means no path at all. Joining the name to an empty folder would give a relative
// usage.json in whatever directory the process runs in.
TEST(UsageFile, PathIsInTheDataFolderOnceThereIsOne) {
  EXPECT_EQ(storage::usage_path("/data"), std::filesystem::path("/data/usage.json"));
  EXPECT_EQ(storage::usage_path(""), std::nullopt);
}

TEST(UsageLoad, ReadsTheFileOnceAndMarksTheState) {
  test_support::TempDir dir;
  platform::PosixFileOps files;
  platform::ManualClock clock(7 * kHourMs + 10);
  // Still hour 7. The lastSave check below compares with the monotonic reading after this step.
  clock.advance_ms(250);
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the load reads it.
  std::ofstream(dir / "usage.json") << R"({"hours":{"6":{"up":1,"down":2,"directUp":3,"directDown":4}}})";

  storage::UsageState state;
  const storage::UsageIo io{.files = files, .path = dir / "usage.json", .clock = clock};
  storage::load_usage(state, io);
  EXPECT_TRUE(state.loaded);
  EXPECT_FALSE(state.dirty);
  EXPECT_EQ(state.hour, 7u);
  // Loading starts the 600 s interval, so the first sample after a start does not by itself make a
  // save due.
  EXPECT_EQ(state.lastSave, clock.monotonic_ms());
  EXPECT_EQ(state.hours, (UsageHours{{6, {.up = 1, .down = 2, .directUp = 3, .directDown = 4}}}));

  // A loaded state is not read again.
  state.hours.clear();
  // The file still holds hour 6, so an empty map after this call shows that a loaded state is left
  // alone.
  storage::load_usage(state, io);
  EXPECT_TRUE(state.hours.empty());
}

// Having nowhere to read from is not a failure: the state still becomes loaded and takes its hour
// from the clock.
TEST(UsageLoad, NoPathGivesAnEmptyLoadedHistory) {
  platform::PosixFileOps files;
  platform::ManualClock clock(kHourMs);
  storage::UsageState state;
  storage::load_usage(state, {.files = files, .path = std::nullopt, .clock = clock});
  EXPECT_TRUE(state.loaded);
  EXPECT_TRUE(state.hours.empty());
  EXPECT_EQ(state.hour, 1u);
}

// The program's usage files over a store in a fresh folder, on a manual clock.
struct UsageFiles : test_support::StoreFixture {
  // Hour 100 exactly, which is why the expected buckets below are keyed 100, and 101 or 102 after
  // one or two steps of kHourMs.
  platform::ManualClock clock{100 * kHourMs};
  storage::UsageState state;
  // Goes through the fixture's store, so saves show up in files.steps() and obey
  // files.fail_rename.
  storage::UsageIo io() { return storage::store_usage_io(store, dir.path(), clock); }
  std::filesystem::path file() { return dir / "usage.json"; }
  // Parses the file afresh, independent of `state`. A missing file and an unparsable one both give
  // nullopt, so a test that uses `on_disk()->` needs a save to have happened first.
  std::optional<UsageHours> on_disk() {
    const auto text = files.read_file(file());
    if (!text) return std::nullopt;
    auto hours = storage::parse_usage(*text);
    if (!hours) return std::nullopt;
    return *hours;
  }
  void account(std::uint64_t up, std::uint64_t down, std::uint64_t direct_up, std::uint64_t direct_down,
               std::string_view location = "Riga") {
    storage::account_usage(state, io(), {.up = up, .down = down, .directUp = direct_up, .directDown = direct_down},
                           location);
  }
};

// The broken text is renamed, not deleted, so a later save to usage.json cannot overwrite it. A
// name already taken is left alone and the next one, usage.broken-2.json, is used.
TEST_F(UsageFiles, AnUnparsableFileIsSetAsideAndTheHistoryStartsEmpty) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool earlier_broken;  // usage.broken.json exists already
    std::string_view moved_to;
  };
  const Case cases[] = {
      {"a bucket without directUp", R"({"hours":{"5":{"up":1,"down":2,"directDown":4}}})", false, "usage.broken.json"},
      {"an hour key x", R"({"hours":{"x":{"up":1,"down":2,"directUp":3,"directDown":4}}})", false, "usage.broken.json"},
      {"an hour key -1", R"({"hours":{"-1":{"up":1,"down":2,"directUp":3,"directDown":4}}})", false,
       "usage.broken.json"},
      {"a bucket key twice", R"({"hours":{"5":{"up":1,"up":1,"down":2,"directUp":3,"directDown":4}}})", true,
       "usage.broken-2.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder. Without this, the usage.broken.json of one case would push the
    // file of the next to usage.broken-2.json.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("usage")) std::filesystem::remove(entry.path());
    if (c.earlier_broken) std::ofstream(dir / "usage.broken.json") << "old";
    std::ofstream(file()) << c.text;
    // A new state for each case, because one that is already loaded would not read the file.
    storage::UsageState fresh;
    storage::load_usage(fresh, io());
    EXPECT_TRUE(fresh.loaded);
    EXPECT_TRUE(fresh.hours.empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(disk(dir / c.moved_to), c.text);
  }
}

TEST_F(UsageFiles, AMissingFileIsAnEmptyHistoryAndNothingMoves) {
  storage::load_usage(state, io());
  EXPECT_TRUE(state.loaded);
  EXPECT_TRUE(state.hours.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "usage.broken.json"));
  // An absent file must not take the path of a broken one, which would try to move it aside.
  for (const auto& step : files.steps()) EXPECT_FALSE(step.starts_with("rename")) << step;
}

TEST_F(UsageFiles, SamplesEitherSideOfAnHourLandInTwoBucketsAndTheNewHourSaves) {
  clock.set_now_ms(11 * kHourMs - 1000);  // 10:59:59
  // This first call also loads, which sets the state's hour to 10; the sample is then in the same
  // hour and no save is due.
  account(10, 20, 0, 0);
  EXPECT_FALSE(std::filesystem::exists(file()));  // the load's hour: no save yet
  EXPECT_TRUE(state.dirty);
  clock.advance_ms(2000);  // 11:00:01
  // Hour 11 differs from the state's hour 10, so a save is due. The sample is added before the
  // save, which is why the file holds bucket 11 as well.
  account(1, 2, 3, 4);
  EXPECT_FALSE(state.dirty);
  const UsageHours expected{
      {10, {.up = 10, .down = 20, .directUp = 0, .directDown = 0, .locations = {{"Riga", {10, 20}}}}},
      {11, {.up = 1, .down = 2, .directUp = 3, .directDown = 4, .locations = {{"Riga", {1, 2}}}}},
  };
  EXPECT_EQ(state.hours, expected);
  EXPECT_EQ(on_disk(), expected);
}

TEST_F(UsageFiles, WithinTheHourASaveComesAfterSixHundredSeconds) {
  clock.set_now_ms(100 * kHourMs);
  account(1, 1, 0, 0);
  clock.advance_ms(599'999);
  account(1, 1, 0, 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Now exactly 600,000 ms since the load, so the bound is inclusive. It is still hour 100, so the
  // interval alone causes this save.
  clock.advance_ms(1);
  account(1, 1, 0, 0);
  EXPECT_FALSE(state.dirty);
  EXPECT_EQ(on_disk()->at(100).up, 3u);
  // The clock of the interval restarts at the save.
  clock.advance_ms(1000);
  // Memory now holds 3 + 5 = 8 for the hour while the file keeps 3, as only 1 s has passed since
  // the save.
  account(5, 0, 0, 0);
  EXPECT_TRUE(state.dirty);
  EXPECT_EQ(on_disk()->at(100).up, 3u);
}

TEST_F(UsageFiles, LocationsOfAnHour) {
  struct Sample {
    std::string location;
    std::uint64_t up, down, direct_up, direct_down;
  };
  // L10 to L21 with one byte each way: these fill the twelve named places of an hour, so a further
  // new name is the 13th.
  std::vector<Sample> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({"L" + std::to_string(10 + i), 1, 1, 0, 0});
  // The extra samples come after the twelve, since the order of arrival decides which names get a
  // place of their own.
  auto plus = [&](std::vector<Sample> more) {
    std::vector<Sample> all = twelve;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  std::map<std::string, std::array<std::uint64_t, 2>> twelve_listed;
  for (int i = 0; i < 12; ++i) twelve_listed["L" + std::to_string(10 + i)] = {1, 1};
  // Replaces the pair of a listed name or adds a new name to the twelve.
  auto listed_with = [&](std::map<std::string, std::array<std::uint64_t, 2>> changes) {
    auto all = twelve_listed;
    for (auto& [k, v] : changes) all[k] = v;
    return all;
  };
  const std::string other(storage::kOtherLocations);
  struct Case {
    std::string_view name;
    std::vector<Sample> samples;
    Bucket expected;
  };
  // In the first case up is 12 + 2 + 4 + 1 = 19 and down is 12 + 3 + 5 + 0 = 20. The two names
  // past the twelfth share 2 + 4 and 3 + 5, giving {6, 8}, while L10 still grows from {1, 1} to
  // {2, 1}.
  const Case cases[] = {
      {"the 13th and 14th names share the other pair; a listed name keeps its own",
       plus({{"Zürich", 2, 3, 0, 0}, {"amsterdam", 4, 5, 0, 0}, {"L10", 1, 0, 0, 0}}),
       {.up = 19, .down = 20, .locations = listed_with({{other, {6, 8}}, {"L10", {2, 1}}})}},
      {"only direct bytes: the counters and no location", {{"Riga", 0, 0, 7, 9}}, {.directUp = 7, .directDown = 9}},
      {"a name of blanks is never recorded", {{" \t ", 5, 6, 0, 0}}, {.up = 5, .down = 6}},
      {"names are trimmed",
       {{" Riga ", 1, 2, 0, 0}, {"Riga", 1, 1, 0, 0}},
       {.up = 2, .down = 3, .locations = {{"Riga", {2, 3}}}}},
      {"a location gets the tunnel bytes only",
       {{"Riga", 3, 0, 1, 1}},
       {.up = 3, .directUp = 1, .directDown = 1, .locations = {{"Riga", {3, 0}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still, so no case saves and each new state starts from an absent file.
    storage::UsageState fresh;
    for (const Sample& sample : c.samples)
      storage::account_usage(
          fresh, io(),
          {.up = sample.up, .down = sample.down, .directUp = sample.direct_up, .directDown = sample.direct_down},
          sample.location);
    EXPECT_EQ(fresh.hours, (UsageHours{{100, c.expected}}));
  }
}

// Byte order puts L before Z before a, so Zürich precedes amsterdam; an order that ignores case
// would swap them. Ten L names, amsterdam and Zürich take the twelve places, and Oslo is counted
// under the shared name without appearing itself.
TEST_F(UsageFiles, TheFileKeepsNamesInByteOrderWithTheOtherPairLast) {
  for (int i = 0; i < 10; ++i) account(1, 1, 0, 0, "L" + std::to_string(10 + i));
  account(1, 1, 0, 0, "amsterdam");
  account(1, 1, 0, 0, "Zürich");
  account(1, 1, 0, 0, "Oslo");  // the 13th
  clock.advance_ms(kHourMs);
  // The first sample of the next hour triggers the save that puts the earlier bucket on disk.
  account(1, 1, 0, 0);
  const std::string text = disk(file());
  const auto zurich = text.find("\"Zürich\"");
  const auto amsterdam = text.find("\"amsterdam\"");
  const auto other = text.find("\"" + std::string(storage::kOtherLocations) + "\"");
  // A name not found gives npos, the largest value. The last comparison below would then pass
  // without the shared name, so its presence is asserted first.
  ASSERT_NE(other, std::string::npos);
  EXPECT_EQ(text.find("Oslo"), std::string::npos);
  EXPECT_LT(text.find("\"L19\""), zurich);
  EXPECT_LT(zurich, amsterdam);
  EXPECT_LT(amsterdam, other);
}

TEST_F(UsageFiles, ASaveDropsBucketsOlderThanTheKeptHours) {
  clock.set_now_ms(2000 * kHourMs);
  std::ofstream(file()) << storage::write_usage({{511, {.up = 1}}, {512, {.up = 2}}});
  // Loads the file written above; the second sample, 600 s later, is the one that saves.
  account(1, 0, 0, 0, "");
  clock.advance_ms(600'000);
  account(1, 0, 0, 0, "");
  // Hour 2000 holds 1 + 1 from the two samples, and 511 lies 1489 hours back, one too many.
  EXPECT_EQ(on_disk(), (UsageHours{{512, {.up = 2}}, {2000, {.up = 2}}}));
}

// A save writes usage.json.tmp and then renames it over usage.json, so a failure between the two
// leaves the old document whole.
TEST_F(UsageFiles, AFailedRenameKeepsTheStateDirtyAndTheOldDocument) {
  const std::string old_text = storage::write_usage({{99, {.up = 7}}});
  std::ofstream(file()) << old_text;
  account(1, 1, 0, 0);
  clock.advance_ms(kHourMs);
  files.fail_rename = std::make_error_code(std::errc::permission_denied);
  account(1, 1, 0, 0);
  EXPECT_TRUE(state.dirty);
  EXPECT_EQ(disk(file()), old_text);
  EXPECT_TRUE(std::filesystem::exists(dir / "usage.json.tmp"));
  // The next accounting tries again, though neither the hour nor the 600 s are new to it.
  files.fail_rename.reset();
  clock.advance_ms(1000);
  account(1, 1, 0, 0);
  EXPECT_FALSE(state.dirty);
  // Hour 101 has 2 because the sample taken during the failed save was kept in memory and joined
  // by the one that retried.
  EXPECT_EQ(on_disk(), (UsageHours{{99, {.up = 7}},
                                   {100, {.up = 1, .down = 1, .locations = {{"Riga", {1, 1}}}}},
                                   {101, {.up = 2, .down = 2, .locations = {{"Riga", {2, 2}}}}}}));
  const auto steps = files.steps();
  // Two attempts: the refused rename is recorded as a step as well.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "rename usage.json.tmp usage.json"), 2);
}

TEST_F(UsageFiles, FlushLoadsAStateNotLoadedYetAndSavesNothing) {
  const std::string text = storage::write_usage({{99, {.up = 7}}});
  std::ofstream(file()) << text;
  storage::flush_usage(state, io());
  EXPECT_TRUE(state.loaded);
  EXPECT_EQ(state.hours, (UsageHours{{99, {.up = 7}}}));
  // The load has read the file by now, yet no step may start with "open": such a step would belong
  // to a write.
  for (const auto& step : files.steps()) EXPECT_FALSE(step.starts_with("open")) << step;
  // Loaded and dirty: saved.
  account(1, 0, 0, 0, "");
  EXPECT_TRUE(state.dirty);
  // The clock has not moved since the load, so neither the hour nor the interval makes a save due;
  // a flush saves a dirty state regardless.
  storage::flush_usage(state, io());
  EXPECT_FALSE(state.dirty);
  EXPECT_EQ(on_disk(), (UsageHours{{99, {.up = 7}}, {100, {.up = 1}}}));
}

TEST_F(UsageFiles, AfterAClearTheNextSaveWritesOnlyTheNewHours) {
  account(5, 5, 0, 0);
  clock.advance_ms(kHourMs);
  account(5, 5, 0, 0);
  ASSERT_EQ(on_disk()->size(), 2u);
  // As clear_traffic_usage leaves it: no hours, nothing unsaved, no file.
  state.hours.clear();
  state.dirty = false;
  ASSERT_TRUE(files.remove_file(file()));
  // `loaded` is still true, so the next sample starts from the cleared memory and does not look
  // for the removed file. The new hour makes the save due.
  clock.advance_ms(kHourMs);
  account(1, 2, 0, 0);
  EXPECT_EQ(on_disk(), (UsageHours{{102, {.up = 1, .down = 2, .locations = {{"Riga", {1, 2}}}}}}));
}

}  // namespace
