/*
 * Turns fixed-form UTC time stamps into epoch milliseconds and builds the feed addresses from the
 * manifest's host list. The parser checks the shape, then the range of each field, and hands the
 * date to the day count, which is defined last and borrows the two floor helpers above. No state
 * is kept between calls.
 */
#include "core/status_feed.hpp"

#include "core/manifest.hpp"
#include "core/text.hpp"

namespace status_feed {
namespace {

// Division rounding toward minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

}  // namespace

std::optional<std::int64_t> parse_iso_utc(std::string_view t) {
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  const auto year = text::parse_i64(t.substr(0, 4));
  const auto month = text::parse_i64(t.substr(5, 2));
  const auto day = text::parse_i64(t.substr(8, 2));
  const auto hour = text::parse_i64(t.substr(11, 2));
  const auto minute = text::parse_i64(t.substr(14, 2));
  const auto second = text::parse_i64(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  // A field such as "-1" reads as a number; a negative time of day is no time of day.
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 60) return std::nullopt;
  const std::int64_t days = engine_diagnostics::days_from_civil(*year, *month, *day);
  // Second 60 simply runs on: 23:59:60 gives the same value as 00:00:00 of the next day.
  return ((days * 86'400) + *hour * 3'600 + *minute * 60 + *second) * 1'000;
}

std::vector<std::string> status_feed_urls() {
  std::vector<std::string> urls;
  for (std::string_view host : manifest::CDN_HOSTS)
    urls.push_back("https://" + std::string(host) + std::string(manifest::RESOURCE_PATH) + "status/status.json");
  return urls;
}

}  // namespace status_feed

namespace engine_diagnostics {

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  using status_feed::floor_div;
  using status_feed::floor_mod;
  // Years start in March here, so that a leap day comes last: January 1970 belongs to 1969.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // March is month 0 and February month 11. The five months from March to July have 153 days, so
  // April gives (153 + 2) / 5 = 31 days before it.
  const std::int64_t doy = floor_div(floor_mod(month + 9, 12) * 153 + 2, 5) + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 this is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146'097 + doe - 719'468;
}

}  // namespace engine_diagnostics
