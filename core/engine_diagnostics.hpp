#pragma once
// Text checks over the engines' output: error classes, the clock-skew override, chatty log lines,
// routing failures, and rules whose geodata category the engines lack.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules.hpp"

namespace engine_diagnostics {

// One of the classes such as "port_in_use" or "timeout" (or "clock"); nothing when no pattern
// matches.
using ErrorClass = std::optional<std::string_view>;

ErrorClass classify_engine_error(std::string_view text);

// With a known clock offset of a minute or more either way, the classes a wrong clock can cause
// (and no class at all) become "clock".
ErrorClass reclassify_clock_skew(ErrorClass error_class, bool offset_known, std::int64_t offset_ms);

// True for key=value lines of level debug, trace or info.
bool engine_log_is_noise(std::string_view line);

// True when the line says no outbound could carry a connection.
bool is_route_failure_line(std::string_view line);

// Valid rules whose geodata code the index lacks, unchanged, in order.
std::vector<std::string> collect_rules_missing_geo(std::span<const std::string> rules,
                                                   const rules::GeodataIndex& index);
// The rules that remain: those whose code is known or that carry none, unparsed, in order.
std::vector<std::string> collect_rules_known_to_geo(std::span<const std::string> rules,
                                                    const rules::GeodataIndex& index);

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

}  // namespace engine_diagnostics
