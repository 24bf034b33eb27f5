#include "desktop/storage/usage_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using storage::Bucket;
using storage::UsageHours;

constexpr std::int64_t kHourMs = 3'600'000;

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
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected);
  }
}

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
  const UsageHours hours{
      {10, {.up = 1, .down = 2, .directUp = 3, .directDown = 4, .locations = {{"b", {5, 6}}, {"a", {7, 8}}}}},
      {9, {.up = 18446744073709551615u}},
  };
  const std::string text = storage::write_usage(hours);
  // Hours in numeric order (9 before 10, which byte order would swap), names in byte order.
  EXPECT_EQ(text, R"({"hours":{"9":{"up":18446744073709551615,"down":0,"directUp":0,"directDown":0},)"
                  R"("10":{"up":1,"down":2,"directUp":3,"directDown":4,"locations":{"a":[7,8],"b":[5,6]}}}})");
  EXPECT_EQ(storage::parse_usage(text), hours);
  EXPECT_EQ(storage::write_usage({}), R"({"hours":{}})");
}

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
    for (auto h : c.before) hours[h] = {};
    storage::prune_usage_hours(hours, c.now_ms);
    std::vector<std::uint64_t> kept;
    for (const auto& [h, bucket] : hours) kept.push_back(h);
    EXPECT_EQ(kept, c.after);
  }
}

TEST(UsageFile, HourNumbers) {
  EXPECT_EQ(storage::hour_number(-1), 0u);
  EXPECT_EQ(storage::hour_number(0), 0u);
  EXPECT_EQ(storage::hour_number(kHourMs - 1), 0u);
  EXPECT_EQ(storage::hour_number(kHourMs), 1u);
}

TEST(UsageFile, PathIsInTheDataFolderOnceThereIsOne) {
  EXPECT_EQ(storage::usage_path("/data"), std::filesystem::path("/data/usage.json"));
  EXPECT_EQ(storage::usage_path(""), std::nullopt);
}

TEST(UsageLoad, ReadsTheFileOnceAndMarksTheState) {
  test_support::TempDir dir;
  platform::PosixFileOps files;
  platform::ManualClock clock(7 * kHourMs + 10);
  clock.advance_ms(250);
  std::ofstream(dir / "usage.json") << R"({"hours":{"6":{"up":1,"down":2,"directUp":3,"directDown":4}}})";

  storage::UsageState state;
  storage::load_usage(state, files, dir / "usage.json", clock);
  EXPECT_TRUE(state.loaded);
  EXPECT_FALSE(state.dirty);
  EXPECT_EQ(state.hour, 7u);
  EXPECT_EQ(state.lastSave, clock.monotonic_ms());
  EXPECT_EQ(state.hours, (UsageHours{{6, {.up = 1, .down = 2, .directUp = 3, .directDown = 4}}}));

  // A loaded state is not read again.
  state.hours.clear();
  storage::load_usage(state, files, dir / "usage.json", clock);
  EXPECT_TRUE(state.hours.empty());
}

TEST(UsageLoad, NoPathGivesAnEmptyLoadedHistory) {
  platform::PosixFileOps files;
  platform::ManualClock clock(kHourMs);
  storage::UsageState state;
  storage::load_usage(state, files, std::nullopt, clock);
  EXPECT_TRUE(state.loaded);
  EXPECT_TRUE(state.hours.empty());
  EXPECT_EQ(state.hour, 1u);
}

}  // namespace
