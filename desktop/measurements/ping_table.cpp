/*
 * Ranks locations by measured delay and recent health, and keeps short-lived download-probe
 * verdicts. Verdicts are written in batches under their own lock and read back through one lookup,
 * which compares the stored monotonic and wall times with a moment taken by the caller. Ranking
 * takes the delays and the failure state as arguments and touches no shared table, so a caller
 * that reads the failure state from the ping table takes that lock itself.
 */
#include "desktop/measurements/ping_table.hpp"

#include <algorithm>
#include <limits>

#include "core/base/stable_sort.hpp"
#include "desktop/state/app_state.hpp"

namespace measurements {
namespace {

AutoSelectTables& tables(state::AppState& state) { return *state.auto_select; }

struct Now {
  std::int64_t monotonic_ms = 0;
  std::uint64_t wall_ms = 0;
};

Now read_now(const state::AppState& state) {
  const auto& clock = *state.runtime->clock;
  return {clock.monotonic_ms(), state::now_ms(clock)};
}

// A wall clock set back makes the unsigned difference huge, so the entry reads stale.
bool fresh(const VerdictEntry& entry, const Now& now) {
  // An entry stamped later than `now` on the monotonic clock counts as age 0 here instead of
  // giving a negative age. The limit itself is still fresh: stamped at 1,000 on both clocks, an
  // entry holds at 301,000 and is stale at 301,001.
  const std::int64_t elapsed = now.monotonic_ms > entry.monotonic_ms ? now.monotonic_ms - entry.monotonic_ms : 0;
  return elapsed <= kProbeVerdictTtlMs && now.wall_ms - entry.wall_ms <= static_cast<std::uint64_t>(kProbeVerdictTtlMs);
}

// A stale entry is reported like a missing one but stays in the map; it is erased at the next
// recording. The lock is taken and released within each call, so a loop over many locations does
// not hold it throughout.
std::optional<ProbeVerdict> lookup(AutoSelectTables& tables, const Now& now, std::string_view id) {
  auto verdicts = tables.verdicts.lock();
  const auto found = verdicts->find(id);
  if (found == verdicts->end() || !fresh(found->second, now)) return std::nullopt;
  return found->second.ok ? ProbeVerdict::ok : ProbeVerdict::failed;
}

}  // namespace

PingTableLock lock_ping_table(state::AppState& state) { return tables(state).ping_table.lock(); }

PingRankKey ping_rank_key(const Node& node, const measurements::PingMap& pings,
                          const auto_health::AutoHealthState& health, std::int64_t now_ms) {
  const auto found = pings.find(node.id);
  const bool has_delay = found != pings.end() && found->second.has_value();
  const auto verdict =
      health.failures.empty() ? 0 : static_cast<std::uint8_t>(auto_health::server_health_verdict(health, node, now_ms));
  // The tuple compares left to right, so having a delay outweighs health, and health outweighs
  // speed. A healthy location at 40 ms gives (0, 0, 40); one without a delay gives (1, 0,
  // 4294967295) and sorts after a failing location that has a delay.
  return {has_delay ? 0 : 1, verdict, has_delay ? *found->second : std::numeric_limits<std::uint32_t>::max()};
}

void sort_by_ping(std::vector<const Node*>& nodes, const measurements::PingMap& pings,
                  const auto_health::AutoHealthState& health, std::int64_t now_ms) {
  // A server without failures of its own is judged by its family alone, so each family is asked
  // once instead of walking the failure map for every location.
  std::map<auto_health::TransportFamily, std::uint8_t> family_verdicts;
  const auto key_of = [&](const Node& node) {
    if (health.failures.empty() || health.failures.contains(node.id)) return ping_rank_key(node, pings, health, now_ms);
    const auto family = auto_health::transport_family(node);
    auto [verdict, fresh] = family_verdicts.try_emplace(family, std::uint8_t{0});
    // `fresh` is true only when this call inserted the family, so later locations of that family
    // reuse the stored verdict. The inserted 0 stays for a family that is not failing or not
    // applicable.
    if (fresh && family != auto_health::TransportFamily::not_applicable &&
        auto_health::family_failing(health, family, now_ms))
      verdict->second = static_cast<std::uint8_t>(auto_health::HealthVerdict::family_failing);
    // The empty health state makes ping_rank_key skip its own verdict and fill in 0, which the
    // family's verdict then replaces.
    auto key = ping_rank_key(node, pings, {}, now_ms);
    std::get<1>(key) = verdict->second;
    return key;
  };
  // Keys are computed once per location before sorting, so the comparisons do not repeat the map
  // searches.
  std::vector<std::pair<PingRankKey, const Node*>> keyed;
  keyed.reserve(nodes.size());
  for (const Node* node : nodes) keyed.emplace_back(key_of(*node), node);
  ordering::stable_sort_by(keyed, [](const auto& entry) { return entry.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) nodes[i] = keyed[i].second;
}

std::optional<ProbeVerdict> probe_verdict(state::AppState& state, std::string_view id) {
  return lookup(tables(state), read_now(state), id);
}

ProbeVerdictLookup verdict_lookup(state::AppState& state) {
  // The clocks are read at each call, so a lookup kept for a while sees verdicts expire.
  return [held = state.auto_select, clock = state.runtime->clock](std::string_view id) {
    return lookup(*held, Now{clock->monotonic_ms(), state::now_ms(*clock)}, id);
  };
}

void record_probe_verdicts(state::AppState& state, std::map<std::string, bool> results) {
  const Now now = read_now(state);
  auto verdicts = tables(state).verdicts.lock();
  // Erasing before inserting, under one lock, keeps the map from growing with locations that are
  // no longer probed. An id that already has a fresh verdict is overwritten below and its five
  // minutes start again.
  std::erase_if(*verdicts, [&](const auto& entry) { return !fresh(entry.second, now); });
  for (auto& [id, ok] : results) (*verdicts)[id] = VerdictEntry{now.monotonic_ms, now.wall_ms, ok};
}

void record_probe_verdict(state::AppState& state, std::string id, bool ok) {
  record_probe_verdicts(state, {{std::move(id), ok}});
}

std::vector<Node> unprobed_nodes(state::AppState& state, std::span<const Node> nodes) {
  // One moment serves the whole list, so two verdicts recorded together cannot be judged
  // differently because time passed during the loop.
  const Now now = read_now(state);
  std::vector<Node> out;
  for (const Node& node : nodes)
    if (!lookup(tables(state), now, node.id)) out.push_back(node);
  return out;
}

std::vector<std::string> failed_location_names(state::AppState& state, std::span<const Node> nodes) {
  const Now now = read_now(state);
  std::vector<std::string> out;
  for (const Node& node : nodes)
    if (lookup(tables(state), now, node.id) == ProbeVerdict::failed) out.push_back(node.name);
  return out;
}

void sort_nodes(std::vector<Node>& nodes, const measurements::PingMap& pings, const ProbeVerdictLookup& verdict) {
  ordering::stable_sort_by(nodes, std::identity{}, [&](const Node& a, const Node& b) {
    return measurements::auto_select_order(pings, a, b, verdict);
  });
}

bool ping_flag(const std::map<std::string, bool>& flags, const Node& node) {
  const auto found = flags.find(node.id);
  return found != flags.end() && found->second;
}

}  // namespace measurements
