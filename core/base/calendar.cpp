/*
 * Converts between dates and day counts by treating March as the first month and splitting time
 * into 400-year eras of 146,097 days; floored division keeps the offset within an era non-negative
 * for early dates too.
 */
#include "core/base/calendar.hpp"

namespace calendar {

namespace {
// Division rounding toward minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }
}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;  // 0 to 399
  // March counts as month 0 and February as 11; (153 * m + 2) / 5 gives the days before month m,
  // 31 for April (m = 1).
  const std::int64_t doy = floor_div(floor_mod(month + 9, 12) * 153 + 2, 5) + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

CivilDate civil_from_days(std::int64_t days) {
  // Counted from 0000-03-01, so the leap day ends a year of the era.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                  // 0 to 146096
  // Takes out the leap days before dividing by 365: the era's last day, 146096, gives 145999 / 365
  // = 399, where leaving out the last term would give 400.
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // 0 to 399
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // 0 to 365
  const std::int64_t mp = (5 * doy + 2) / 153;                                 // 0 = March
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace calendar
