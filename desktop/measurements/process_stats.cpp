/*
 * Measures what the program's process tree costs and gathers the remaining statistics figures
 * around it. Each sample lists the processes, splits the tree into the program's own part and the
 * engines, and subtracts the processor times kept from the call before. That baseline lives in the
 * job's sampler and is replaced at the end of each measurement, so the shares depend on passing
 * the same job every time. The other figures come from the application state and are left out
 * where it is absent or a lock is poisoned.
 */
#include "desktop/measurements/process_stats.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/base/exe_names.hpp"
#include "core/base/text.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/geodata_size.hpp"

namespace measurements {
namespace {

constexpr std::array<std::string_view, 3> kEngineNames = {"xray", "sing-box", "mihomo"};
constexpr std::string_view kXrayLibrary = "libxray.so";

// Share of the whole machine: processor time over the wall time all processors had.
float cpu_share(std::uint64_t cpu_time, double elapsed_seconds, std::uint32_t processors) {
  // Also covers the first sample, which has no previous time, and two calls within the same
  // millisecond; both would divide by zero.
  if (elapsed_seconds <= 0) return 0;
  // 10,000,000 units of 100 ns make one second. With 20,000,000 units used over 2 s on 4
  // processors this is 2 / (2 * 4) * 100 = 25.
  const double share = static_cast<double>(cpu_time) / 10'000'000.0 / (elapsed_seconds * processors) * 100.0;
  return static_cast<float>(std::min(share, 100.0));
}

std::optional<UsageFigures> figures(const std::optional<ProcessUsage>& usage, double elapsed_seconds,
                                    std::uint32_t processors) {
  if (!usage) return std::nullopt;
  return UsageFigures{.cpu = cpu_share(usage->cpu_time, elapsed_seconds, processors), .memory = usage->working_set};
}

// App and core figures; both none when the sampler is poisoned.
std::pair<std::optional<UsageFigures>, std::optional<UsageFigures>> measure(StatsJob& job) {
  // Held until the new baseline is stored: a second caller in between would measure against the
  // same old times and count the same work twice.
  auto sampler = job.sampler.lock();
  if (sampler.poisoned()) return {};
  const auto own = job.processes->own_pid();
  const auto entries = job.processes->list();
  const ProcessTree tree = split_process_tree(own, entries);
  const std::int64_t now = job.clock->monotonic_ms();
  // Starts empty and collects both groups, which share no process id. Processes that have ended
  // are not carried over, so the baseline does not grow.
  CpuTimes next;
  const auto app = sample_process_usage(*sampler, next, tree.app, *job.processes);
  const auto core = sample_process_usage(*sampler, next, tree.engines, *job.processes);
  // Must be computed before `previous_at` is overwritten below.
  const double elapsed = sampler->previous_at ? static_cast<double>(now - *sampler->previous_at) / 1000.0 : 0.0;
  const std::uint32_t processors = std::max<std::uint32_t>(job.processes->processors(), 1);
  sampler->previous_at = now;
  sampler->previous = std::move(next);
  return {figures(app, elapsed, processors), figures(core, elapsed, processors)};
}

// Only while a connection is being made or held: counts left from the last session mean nothing.
std::optional<OpenConnections> open_connections(state::AppState& app) {
  if (!app.runtime) return std::nullopt;
  const auto status = state::connection_status_snapshot(*app.runtime).status;
  if (status != connection_status::ConnectionState::connecting &&
      status != connection_status::ConnectionState::connected)
    return std::nullopt;
  auto counts = app.connection_counts.lock();
  if (counts.poisoned()) return std::nullopt;
  return *counts;
}

}  // namespace

bool is_engine_process_name(std::string_view name) {
  if (text::iequals_ascii(name, kXrayLibrary)) return true;
  if (!exe_names::is_exe_file(name)) return false;
  // The suffix is cut only after the name was accepted above; on a name shorter than the suffix
  // the subtraction would wrap.
  const std::string_view stem = name.substr(0, name.size() - exe_names::kSuffix.size());
  return std::ranges::any_of(kEngineNames, [stem](std::string_view e) { return text::iequals_ascii(stem, e); });
}

ProcessTree split_process_tree(std::uint32_t own, std::span<const platform::ProcessEntry> entries) {
  std::unordered_map<std::uint32_t, std::vector<const platform::ProcessEntry*>> children;
  for (const auto& entry : entries)
    if (entry.pid != entry.parent) children[entry.parent].push_back(&entry);
  ProcessTree tree;
  tree.app.push_back(own);
  // The own process counts as seen, so a table that lists it again below itself cannot count it twice.
  std::unordered_set<std::uint32_t> visited{own};
  std::vector<std::uint32_t> stack{own};
  // The walk goes on below an engine, and each process is classed by its own name, not by its
  // parent's. With own 10, "libxray.so" 20 under 10 and a plain helper 30 under 20, the result is
  // app {10, 30} and engines {20}.
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    const auto found = children.find(id);
    if (found == children.end()) continue;
    for (const auto* child : found->second) {
      // Parent links can form a loop when ids are reused; skipping seen ids makes the walk end and
      // keeps the two groups disjoint.
      if (!visited.insert(child->pid).second) continue;
      (is_engine_process_name(child->name) ? tree.engines : tree.app).push_back(child->pid);
      stack.push_back(child->pid);
    }
  }
  return tree;
}

std::optional<ProcessUsage> sample_process_usage(const SamplerState& previous, CpuTimes& next,
                                                 std::span<const std::uint32_t> pids,
                                                 const platform::ProcessTable& processes) {
  std::optional<ProcessUsage> usage;
  for (const std::uint32_t pid : pids) {
    const auto counters = processes.counters(pid);
    if (!counters) continue;
    const std::uint64_t total = counters->kernel_time + counters->user_time;
    std::uint64_t delta = 0;
    if (previous.previous_at) {
      // A total below the stored one means the id now belongs to another process. Going from 500
      // to 300 would wrap the unsigned subtraction, so the delta stays 0.
      const auto before = previous.previous.find(pid);
      if (before != previous.previous.end() && total > before->second) delta = total - before->second;
    }
    // Created at the first readable process, so "nothing could be read" stays distinct from a
    // group that used no time.
    if (!usage) usage.emplace();
    usage->cpu_time += delta;
    usage->working_set += counters->working_set;
    // Stored even when the delta is 0, since the next sample needs this total to measure from.
    next[pid] = total;
  }
  return usage;
}

std::optional<std::int64_t> next_refresh_at(const settings::Settings& settings, const Profile& active) {
  if (!settings.subscription.autoUpdate || !settings.subscriptionUrl || active.fetchedAt <= 0) return std::nullopt;
  constexpr std::int64_t kHourMs = 3'600'000;
  const std::uint32_t hours =
      settings.subscription.intervalHours.value_or(active.meta.updateIntervalHours.value_or(12));
  // The clamp applies whichever source gave the hours: 0 becomes 1 hour and 200 becomes 168, one
  // week.
  const std::int64_t interval = std::clamp<std::int64_t>(hours, 1, 168) * kHourMs;
  // A fetch time an edited file holds may sit near the top of the range: the sum must not overflow.
  if (active.fetchedAt > std::numeric_limits<std::int64_t>::max() - interval)
    return std::numeric_limits<std::int64_t>::max();
  return active.fetchedAt + interval;
}

StatsSample figures_without_sampler(const state::AppState* app, std::int64_t started_at) {
  StatsSample stats;
  stats.startedAt = started_at;
  if (!app) return stats;
  const settings::Settings settings = state::settings_snapshot(*app);
  auto profile = app->profile.read();
  if (!profile.poisoned()) stats.nextRefreshAt = next_refresh_at(settings, *profile);
  return stats;
}

StatsSample engine_process_stats(state::AppState* app, StatsJob& job) {
  StatsSample stats = figures_without_sampler(app, job.started_at.value_or(job.clock->now_ms()));
  // Comes before the check for a missing state, because the process figures need only the job.
  std::tie(stats.app, stats.core) = measure(job);
  if (!app) return stats;
  stats.open = open_connections(*app);
  // Concurrent first callers wait here until the size is stored, so the read below sees it. If the
  // calculation throws, the flag stays unset and the next call tries again.
  std::call_once(job.geo_once, [&] { job.geo_bytes = storage::geodata_total_size(app->cores_dir); });
  stats.geoBytes = job.geo_bytes;
  return stats;
}

}  // namespace measurements
