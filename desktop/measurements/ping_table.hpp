#pragma once
// What the automatic location choice keeps between connects: the ping-table lock over the server
// failure map, the ranking by ping, the download-probe verdicts of the last five minutes, the
// smoothed latencies and the automatic location that last worked. One set per program, held by
// the application state.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/checks/auto_health.hpp"
#include "core/model/node.hpp"
#include "desktop/measurements/candidate_order.hpp"

namespace state {
struct AppState;
struct PingStamp;
}  // namespace state

namespace measurements {

// A verdict is trusted this long, by the monotonic and by the wall clock.
inline constexpr std::int64_t kProbeVerdictTtlMs = 300'000;

struct VerdictEntry {
  std::int64_t monotonic_ms = 0;
  std::uint64_t wall_ms = 0;
  bool ok = false;
};

// The smoothed latencies and the ranking map built from them.
struct LatencyRanking {
  std::optional<std::int64_t> folded_monotonic_ms;
  std::optional<std::uint64_t> folded_wall_ms;
  std::map<std::string, std::optional<std::uint32_t>> folded_results;
  std::map<std::string, double> smoothed;
  measurements::PingMap ranking;
};

struct AutoSelectTables {
  // The auto-select lock; the failure map of the servers lives under it.
  guarded::Guarded<auto_health::AutoHealthState> ping_table;
  guarded::Guarded<std::map<std::string, VerdictEntry, std::less<>>> verdicts;
  guarded::Guarded<LatencyRanking> latency_ranking;
  // Written by the connection supervisor when an automatic location proved to work.
  guarded::Guarded<std::optional<std::string>> last_auto_location;
};

using PingTableLock = guarded::Guarded<auto_health::AutoHealthState>::Lock;

// The lock is usable either way; `poisoned()` of the guard tells whether a holder failed.
PingTableLock lock_ping_table(state::AppState& state);

// (no delay, health, delay): ascending is better.
using PingRankKey = std::tuple<std::uint8_t, std::uint8_t, std::uint32_t>;
PingRankKey ping_rank_key(const Node& node, const measurements::PingMap& pings,
                          const auto_health::AutoHealthState& health, std::int64_t now_ms);
// Stable: equal keys keep the list order.
void sort_by_ping(std::vector<const Node*>& nodes, const measurements::PingMap& pings,
                  const auto_health::AutoHealthState& health, std::int64_t now_ms);

// None when the location has no verdict younger than five minutes on both clocks.
std::optional<ProbeVerdict> probe_verdict(state::AppState& state, std::string_view id);
// The same, as the lookup the ordering helpers take; it holds the tables, not the state.
ProbeVerdictLookup verdict_lookup(state::AppState& state);
// Both drop the stale entries first; a batch is stamped with one time.
void record_probe_verdict(state::AppState& state, std::string id, bool ok);
void record_probe_verdicts(state::AppState& state, std::map<std::string, bool> results);

// Copies of the locations without a fresh verdict, in order.
std::vector<Node> unprobed_nodes(state::AppState& state, std::span<const Node> nodes);
// The names of the locations whose fresh verdict is failed, in order.
std::vector<std::string> failed_location_names(state::AppState& state, std::span<const Node> nodes);
// Stable sort by state::auto_select_order.
void sort_nodes(std::vector<Node>& nodes, const measurements::PingMap& pings, const ProbeVerdictLookup& verdict);
// The flag stored for the location, false when absent.
bool ping_flag(const std::map<std::string, bool>& flags, const Node& node);

}  // namespace measurements
