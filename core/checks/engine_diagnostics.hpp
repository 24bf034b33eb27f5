#pragma once
// Text checks over the engines' output: error classes, the clock-skew override, chatty log lines,
// routing failures, and rules whose geodata category the engines lack.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error_codes.hpp"
#include "core/routing/rules.hpp"

namespace engine_diagnostics {

// One of the classes such as port_in_use or timeout (or clock); nothing when no pattern matches.
using ErrorClass = std::optional<error_codes::Hint>;

ErrorClass classify_engine_error(std::string_view text);

// With a known clock offset of a minute or more either way, the classes a wrong clock can cause
// (and no class at all) become clock.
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

}  // namespace engine_diagnostics
