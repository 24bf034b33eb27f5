/*
 * Checks the log's small helpers on their own, without opening a file: the UTC timestamp, the
 * names of the log generations, the JSON form of an entry and the push onto the ring. Each takes
 * its input as arguments, so fixed values are enough and no clock is needed.
 */
#include "desktop/state/log_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/base/json/json.hpp"

namespace {

std::string entry_json(const state::LogEntry& entry) {
  json::Writer out;
  state::serialize_log_entry(out, entry);
  return out.take();
}

}  // namespace

// In the case of -86'401'000 ms, -86401 seconds are -2 days plus 86399 seconds, which gives
// 23:59:59 on 30 December 1969. Rounding towards zero would pick the wrong day.
TEST(LogTimestamp, FormatsUtcWithMilliseconds) {
  struct Case {
    std::string_view name;
    std::int64_t ms;
    std::string_view expected;
  } cases[] = {
      {"epoch", 0, "1970-01-01 00:00:00.000Z"},
      {"recent", 1'700'000'000'123, "2023-11-14 22:13:20.123Z"},
      {"leap day of a century divisible by 400", 951'868'799'999, "2000-02-29 23:59:59.999Z"},
      // Floor division: one millisecond before 1970 is the last of 1969, not a negative field.
      {"one ms before 1970", -1, "1969-12-31 23:59:59.999Z"},
      {"a day and a second before 1970", -86'401'000, "1969-12-30 23:59:59.000Z"},
      {"1900 is not a leap year", -2'203'891'200'000, "1900-03-01 00:00:00.000Z"},
      {"four-digit year end", 253'402'300'799'999, "9999-12-31 23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state::format_log_timestamp(c.ms), c.expected);
  }
}

// Generation 0 is the current file and has no number in its name.
TEST(LogFilePath, NamesTheGenerations) {
  const std::filesystem::path dir = "/data/logs";
  EXPECT_EQ(state::log_file_path(dir, "q58", 0), dir / "q58.log");
  EXPECT_EQ(state::log_file_path(dir, "q58", 1), dir / "q58.1.log");
  EXPECT_EQ(state::log_file_path(dir, "tarvel", 2), dir / "tarvel.2.log");
}

TEST(LogEntryJson, CompactWithKeysInOrder) {
  EXPECT_EQ(entry_json({1'700'000'000'123, "app", "hi"}), R"({"ts":1700000000123,"source":"app","text":"hi"})");
  // The whole unsigned range, and texts escaped as JSON strings.
  EXPECT_EQ(entry_json({18'446'744'073'709'551'615u, "xray", "a \"b\"\n"}),
            R"({"ts":18446744073709551615,"source":"xray","text":"a \"b\"\n"})");
}

TEST(LogRing, PushGrowsAFullRingInsteadOfDroppingAnEntry) {
  // Room for two entries and three pushes: the ring grows and entry 1 survives. A size limit
  // therefore has to be kept by the code that calls push_log_entry.
  state::LogRing ring(2);
  for (std::uint64_t ts = 1; ts <= 3; ++ts) state::push_log_entry(ring, {ts, "app", "x"});
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring.front().ts, 1u);
  EXPECT_EQ(ring.back().ts, 3u);
}
