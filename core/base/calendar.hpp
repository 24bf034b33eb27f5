#pragma once
// Calendar arithmetic on day counts since 1970-01-01, free of any clock or time zone.
#include <cstdint>

namespace calendar {

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar (negative before it);
// the day is not checked against the month.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
};
// The date `days` after 1970-01-01 (before it when negative); the inverse of days_from_civil.
CivilDate civil_from_days(std::int64_t days);

}  // namespace calendar
