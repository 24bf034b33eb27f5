#pragma once
// The product's status feed (service notices), its addresses, its ISO time stamps and the
// update-notes record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace status_feed {

// Milliseconds since 1970-01-01 of a 20-byte "YYYY-MM-DDTHH:MM:SSZ" text; absent when the form
// or a field is wrong (the day is not checked against its month; second 60 is accepted).
std::optional<std::int64_t> parse_iso_utc(std::string_view text);

// "https://" + host + "/app/resource/q58/status/status.json", per content-delivery host.
std::vector<std::string> status_feed_urls();

}  // namespace status_feed

namespace engine_diagnostics {

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar (negative before it);
// the day is not checked against the month.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace engine_diagnostics
