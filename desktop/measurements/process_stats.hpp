#pragma once
// What the program and its engines cost: processor share and memory of the program's own process
// tree, the engines among its descendants counted apart, measured against the previous call; and
// the other figures of the statistics screen (open connections, next refresh, geodata size,
// start time).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/model/profile.hpp"
#include "desktop/model/connection_counts.hpp"
#include "desktop/model/settings.hpp"
#include "platform/base/clock.hpp"
#include "platform/system/process_table.hpp"

namespace state {
struct AppState;
}

namespace measurements {

// A group of processes: processor share of the whole machine since the previous sample (0..100)
// and the sum of their working sets.
struct UsageFigures {
  float cpu = 0;
  std::uint64_t memory = 0;
  bool operator==(const UsageFigures&) const = default;
};

using OpenConnections = connection_counts::ConnectionCounts;

// The answer of stats_snapshot; absent members are written as null.
struct StatsSample {
  std::optional<UsageFigures> app;
  std::optional<UsageFigures> core;
  std::optional<OpenConnections> open;
  std::uint64_t geoBytes = 0;
  std::int64_t startedAt = 0;
  std::optional<std::int64_t> nextRefreshAt;
  bool operator==(const StatsSample&) const = default;
};

// Process id to its whole processor time (kernel and user, 100-ns units) at a sample.
using CpuTimes = std::map<std::uint32_t, std::uint64_t>;

// What the next call measures against: the monotonic millisecond of the previous sample (none
// before the first) and the times of the processes sampled then, and only those.
struct SamplerState {
  std::optional<std::int64_t> previous_at;
  CpuTimes previous;
};

// Processor time used since the previous sample (100-ns units) and working sets, summed.
struct ProcessUsage {
  std::uint64_t cpu_time = 0;
  std::uint64_t working_set = 0;
  bool operator==(const ProcessUsage&) const = default;
};

// The program's own process with its other descendants, and the engines among its descendants.
struct ProcessTree {
  std::vector<std::uint32_t> app;
  std::vector<std::uint32_t> engines;
  bool operator==(const ProcessTree&) const = default;
};

// The engines' program files ("xray.exe", "sing-box.exe", "mihomo.exe" on Windows; "xray",
// "sing-box", "mihomo" on Linux) or "libxray.so", in any ASCII case.
bool is_engine_process_name(std::string_view name);

// Walks the descendants of `own` in the listed parent links; an entry naming itself as its parent
// is nobody's child, and a process whose parent has ended is not reached.
ProcessTree split_process_tree(std::uint32_t own, std::span<const platform::ProcessEntry> entries);

// Samples each listed process into `next`; a process that cannot be read is skipped, and one the
// previous sample lacks (new, or restarted under another id) counts no time yet. None when no
// process could be read.
std::optional<ProcessUsage> sample_process_usage(const SamplerState& previous, CpuTimes& next,
                                                 std::span<const std::uint32_t> pids,
                                                 const platform::ProcessTable& processes);

// When the automatic refresh next runs: only with automatic refresh on, a subscription link set
// and the active subscription fetched (`fetchedAt` above 0); then `fetchedAt` plus the settings'
// interval, else the provider's, else 12 hours, 0 counting as 1 and at most 168.
std::optional<std::int64_t> next_refresh_at(const settings::Settings& settings, const Profile& active);

// The figures that need no sampling: `started_at` as the process start time and the next refresh
// from the state's settings and profile; no process or connection figures.
StatsSample figures_without_sampler(const state::AppState* app, std::int64_t started_at);

// The sampler of one program run and what it reads from.
struct StatsJob {
  StatsJob(std::shared_ptr<const platform::ProcessTable> processes, std::shared_ptr<const platform::Clock> clock,
           std::optional<std::int64_t> started_at)
      : processes(std::move(processes)), clock(std::move(clock)), started_at(started_at) {}

  std::shared_ptr<const platform::ProcessTable> processes;
  std::shared_ptr<const platform::Clock> clock;
  // The process start time in Unix milliseconds; none: the time of each sample.
  std::optional<std::int64_t> started_at;
  // Calls one at a time, so each delta spans exactly the time since the call before.
  guarded::Guarded<SamplerState> sampler;
  // The geodata size, taken once per run.
  std::once_flag geo_once;
  std::uint64_t geo_bytes = 0;
};

// Blocking. The first call reports processor share 0; a poisoned sampler leaves app and core
// out. Without `app` only the process figures and the start time are filled.
StatsSample engine_process_stats(state::AppState* app, StatsJob& job);

}  // namespace measurements
