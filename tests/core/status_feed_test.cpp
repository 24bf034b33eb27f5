/*
 * Checks the conversion of UTC timestamps to milliseconds since 1970, and the day count for
 * calendar dates on both sides of that year. Input in another form or with a field out of range
 * must give nullopt, while a few odd but accepted inputs have their exact results fixed here.
 */
#include "core/status_feed.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusFeed, ParsesIsoTimes) {
  struct Case {
    std::string_view name, input;
    std::optional<std::int64_t> expected;
  };
  // Second 60 rolls over into the next minute, so the leap second equals 2017-01-01T00:00:00Z. A
  // sign can take a digit's place: +999 reads as year 999, whereas -1 as an hour is below the
  // range and is refused.
  const Case cases[] = {
      {"epoch", "1970-01-01T00:00:00Z", 0},
      {"leap day", "2024-02-29T12:00:00Z", 1'709'208'000'000},
      // The day is not checked against its month.
      {"february 31", "2024-02-31T00:00:00Z", 1'709'337'600'000},
      {"march 2", "2024-03-02T00:00:00Z", 1'709'337'600'000},
      {"leap second", "2016-12-31T23:59:60Z", 1'483'228'800'000},
      {"second 61", "2016-12-31T23:59:61Z", std::nullopt},
      {"before 1970", "1969-12-31T23:59:59Z", -1'000},
      {"signed field", "+999-01-01T00:00:00Z", -30'641'760'000'000},
      {"negative hour", "2024-01-01T-1:00:00Z", std::nullopt},
      {"short form", "2026-1-1T00:00:00Z", std::nullopt},
      {"offset instead of Z", "2024-01-01T00:00:00+", std::nullopt},
      {"fraction", "2024-01-01T00:00:00.5Z", std::nullopt},
      {"month 13", "2024-13-01T00:00:00Z", std::nullopt},
      {"day 0", "2024-01-00T00:00:00Z", std::nullopt},
      {"hour 24", "2024-01-01T24:00:00Z", std::nullopt},
      {"letters", "2024-0a-01T00:00:00Z", std::nullopt},
      {"lower t", "2024-01-01t00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_feed::parse_iso_utc(c.input), c.expected);
  }
}

TEST(StatusFeed, DaysFromCivil) {
  EXPECT_EQ(engine_diagnostics::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(engine_diagnostics::days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(engine_diagnostics::days_from_civil(1969, 12, 31), -1);
  // 400 Gregorian years are 146,097 days, so this is 11,017 - 146,097.
  EXPECT_EQ(engine_diagnostics::days_from_civil(1600, 3, 1), -135'080);
  // Year 0 exists in this count, and this is the day before it starts.
  EXPECT_EQ(engine_diagnostics::days_from_civil(-1, 12, 31), -719'529);
}

}  // namespace
