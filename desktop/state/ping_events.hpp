#pragma once
// The ping results and the pings in flight as the interface receives them: read under their
// locks, written as the "pings" table and the "pinging" list.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/state/lib.hpp"

namespace json {
class Writer;
}

namespace state {
struct AppState;

// The ids of the locations whose ping is in flight; empty when the lock is poisoned.
std::vector<std::string> pinging_ids(AppState& state);
// A copy of the ping results; empty when the lock is poisoned.
std::map<std::string, std::optional<std::uint32_t>> ping_results_snapshot(const AppState& state);

}  // namespace state

namespace state {

// Emits "pinging" with the ids as a JSON array of strings.
std::expected<void, lib::HandleError> emit_pinging(lib::AppHandle& app, std::vector<std::string> ids);
// The ping table as one JSON object: location id to milliseconds, null for a failed ping.
void write_ping_table(json::Writer& out, const std::map<std::string, std::optional<std::uint32_t>>& table);
// Emits "pings" with the results as an object of id to delay or null.
std::expected<void, lib::HandleError> emit_pings(lib::AppHandle& app,
                                                 const std::map<std::string, std::optional<std::uint32_t>>& results);

}  // namespace state
