/*
 * Checks the statistics sample: processor and memory use of the program and its engines, start
 * time, open connections, next subscription refresh and geodata size. Most tests write a process
 * table by hand and move a manual clock, because a processor share is the difference between two
 * samples taken through the same job. The job therefore carries state from one `sample()` to the
 * next, and the first call only sets the baseline. The last test repeats the process part with
 * real child processes.
 */
#include "desktop/measurements/process_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "core/base/exe_names.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/start_time.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/geodata_size.hpp"
#include "platform/system/spawn.hpp"
#include "support/fake_engine.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"

namespace {

using measurements::StatsSample;
using measurements::UsageFigures;
using platform::ProcessCounters;
using platform::ProcessEntry;

constexpr std::uint32_t kOwn = 100;

// A program's file name on this system ("xray.exe" on Windows, "xray" on Linux).
std::string exe(std::string_view stem) { return exe_names::exe_file(stem); }
constexpr std::uint64_t kSecond = 10'000'000;  // in 100-ns units

// A process table the test writes; a pid without counters cannot be read.
class RecordedProcesses final : public platform::ProcessTable {
 public:
  // Listing and reading are separate: a process may be listed here without having counters in
  // `recorded`, or have counters without being listed.
  std::vector<ProcessEntry> entries;
  std::map<std::uint32_t, ProcessCounters> recorded;
  std::uint32_t processor_count = 4;

  std::uint32_t own_pid() const override { return kOwn; }
  std::vector<ProcessEntry> list() const override { return entries; }
  std::optional<ProcessCounters> counters(std::uint32_t pid) const override {
    const auto found = recorded.find(pid);
    if (found == recorded.end()) return std::nullopt;
    return found->second;
  }
  std::uint32_t processors() const override { return processor_count; }
  // A process with `seconds` of processor time (split between kernel and user) and `memory` bytes.
  void set(std::uint32_t pid, double seconds, std::uint64_t memory) {
    const auto total = static_cast<std::uint64_t>(seconds * kSecond);
    // User time is the remainder, not three quarters, so the two parts add up to `total` exactly
    // despite the integer division. One second becomes 2,500,000 and 7,500,000.
    recorded[pid] = {.kernel_time = total / 4, .user_time = total - total / 4, .working_set = memory};
  }
};

class ProcessStats : public ::testing::Test {
 protected:
  std::shared_ptr<RecordedProcesses> processes = std::make_shared<RecordedProcesses>();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'767'225'600'000);
  // Declared after the table and the clock it is built from. It lives as long as the test, so
  // successive samples share its remembered processor times.
  measurements::StatsJob job{processes, clock, std::nullopt};

  // Without an application state, the tests of this fixture look at the process figures and the
  // start time alone.
  StatsSample sample() { return measurements::engine_process_stats(nullptr, job); }
};

// The helper counts with the program, 1000 + 200 bytes, and the engine apart. The 50 s already
// used show no share, since there is no earlier sample to compare with.
TEST_F(ProcessStats, FirstCallReportsMemoryAndNoShareYet) {
  processes->entries = {{kOwn, 1, "tarvel_vpn"}, {101, kOwn, "helper"}, {102, kOwn, exe("xray")}};
  processes->set(kOwn, 50, 1000);
  processes->set(101, 3, 200);
  processes->set(102, 9, 3000);
  const auto stats = sample();
  EXPECT_EQ(stats.app, (UsageFigures{.cpu = 0, .memory = 1200}));
  EXPECT_EQ(stats.core, (UsageFigures{.cpu = 0, .memory = 3000}));
  EXPECT_EQ(stats.startedAt, clock->now_ms());
}

TEST_F(ProcessStats, ShareIsTheTimeUsedOverTheTimeAllProcessorsHad) {
  processes->entries = {{kOwn, 1, "tarvel_vpn"}, {101, kOwn, "helper"}, {102, kOwn, exe("sing-box")}};
  processes->set(kOwn, 10, 1000);
  processes->set(101, 1, 200);
  processes->set(102, 1, 3000);
  (void)sample();
  // Two seconds on 4 processors make 8 s available. The program and its helper use 3 + 1 = 4 s, or
  // 50 %; the engine's 9 s would be 112.5 % and are held at 100.
  clock->advance_ms(2000);
  // 4 s over 2 s of 4 processors: half the machine; the engine's 9 s would be more than all of it.
  processes->set(kOwn, 13, 1000);
  processes->set(101, 2, 200);
  processes->set(102, 10, 3000);
  const auto stats = sample();
  EXPECT_EQ(stats.app, (UsageFigures{.cpu = 50, .memory = 1200}));
  EXPECT_EQ(stats.core, (UsageFigures{.cpu = 100, .memory = 3000}));

  // No time passed: nothing to divide by.
  processes->set(kOwn, 14, 1000);
  EXPECT_EQ(sample().app, (UsageFigures{.cpu = 0, .memory = 1200}));
}

TEST_F(ProcessStats, WithoutAnEngineOnlyTheProgramIsReported) {
  processes->entries = {{kOwn, 1, "tarvel_vpn"}};
  processes->set(kOwn, 1, 1000);
  const auto stats = sample();
  EXPECT_EQ(stats.app, (UsageFigures{.cpu = 0, .memory = 1000}));
  EXPECT_EQ(stats.core, std::nullopt);
}

// The list is empty, yet the own process id is sampled, so the program's figures do not depend on
// being listed.
TEST_F(ProcessStats, WithoutAProcessListTheOwnProcessIsStillSampled) {
  processes->set(kOwn, 1, 1000);
  const auto stats = sample();
  EXPECT_EQ(stats.app, (UsageFigures{.cpu = 0, .memory = 1000}));
  EXPECT_EQ(stats.core, std::nullopt);
}

TEST_F(ProcessStats, UnreadableProcessesAreSkipped) {
  processes->entries = {{kOwn, 1, "tarvel_vpn"}, {101, kOwn, "helper"}, {102, kOwn, exe("xray")}};
  // The helper is the one readable process, so the program's memory is its 200 bytes. An engine
  // that cannot be read gives no figures at all instead of zeros.
  processes->set(101, 1, 200);
  // Neither the own process nor the engine can be read.
  const auto stats = sample();
  EXPECT_EQ(stats.app, (UsageFigures{.cpu = 0, .memory = 200}));
  EXPECT_EQ(stats.core, std::nullopt);
}

TEST_F(ProcessStats, AProcessNewToTheSampleCountsNoTimeYet) {
  processes->entries = {{kOwn, 1, "tarvel_vpn"}, {102, kOwn, exe("xray")}};
  processes->set(kOwn, 1, 1000);
  processes->set(102, 10, 3000);
  (void)sample();
  clock->advance_ms(1000);
  // The engine restarted under another id, with the same amount of time by chance.
  processes->entries = {{kOwn, 1, "tarvel_vpn"}, {103, kOwn, exe("xray")}};
  processes->recorded.erase(102);
  // Times are compared per process id. Set against the old engine's 10 s, these 12 s would show as
  // 2 s of 4, or 50 %; as a new process it starts at 0.
  processes->set(103, 12, 4000);
  EXPECT_EQ(sample().core, (UsageFigures{.cpu = 0, .memory = 4000}));
  clock->advance_ms(1000);
  // Now the id has a baseline: 14 - 12 = 2 s out of the 4 s that four processors had in one
  // second, so 50 %.
  processes->set(103, 14, 4000);
  EXPECT_EQ(sample().core, (UsageFigures{.cpu = 50, .memory = 4000}));
}

TEST_F(ProcessStats, OnlyTheProcessesOfTheLastCallAreRemembered) {
  processes->entries = {{kOwn, 1, "tarvel_vpn"}, {102, kOwn, exe("xray")}};
  processes->set(kOwn, 1, 1000);
  processes->set(102, 10, 3000);
  (void)sample();
  // One call without the engine readable: it drops out of the remembered times.
  clock->advance_ms(1000);
  processes->recorded.erase(102);
  EXPECT_EQ(sample().core, std::nullopt);
  clock->advance_ms(1000);
  // Had the 10 s from the first call been kept, this would be 20 s used within 2 s and read as 100
  // %. Counting starts over instead.
  processes->set(102, 30, 3000);
  EXPECT_EQ(sample().core, (UsageFigures{.cpu = 0, .memory = 3000}));
}

TEST_F(ProcessStats, TimeThatWentBackCountsZero) {
  processes->entries = {{kOwn, 1, "tarvel_vpn"}};
  processes->set(kOwn, 10, 1000);
  (void)sample();
  clock->advance_ms(1000);
  // The counters are unsigned, so 2 s minus 10 s would wrap to a huge value if subtracted
  // directly. The share must come out as 0.
  processes->set(kOwn, 2, 1000);
  EXPECT_EQ(sample().app, (UsageFigures{.cpu = 0, .memory = 1000}));
}

TEST_F(ProcessStats, APoisonedSamplerLeavesTheProcessFiguresOut) {
  processes->entries = {{kOwn, 1, "tarvel_vpn"}};
  processes->set(kOwn, 1, 1000);
  // Leaves the sampler's lock poisoned. The sample must still be delivered with its start time,
  // and only the figures that need the sampler are missing.
  test_support::fail_while_holding(job.sampler);
  const auto stats = sample();
  EXPECT_EQ(stats.app, std::nullopt);
  EXPECT_EQ(stats.core, std::nullopt);
  EXPECT_EQ(stats.startedAt, clock->now_ms());
}

TEST_F(ProcessStats, StartTimeIsTheJobsElseTheSampleTime) {
  processes->entries = {{kOwn, 1, "tarvel_vpn"}};
  processes->set(kOwn, 1, 1000);
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> started_at;
    std::int64_t expected;
  } cases[] = {
      {"known", 1'767'225'000'000, 1'767'225'000'000},
      {"0 is a time, not an unknown one", 0, 0},
      {"unknown: the time of the sample", std::nullopt, clock->now_ms()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    measurements::StatsJob started{processes, clock, c.started_at};
    EXPECT_EQ(measurements::engine_process_stats(nullptr, started).startedAt, c.expected);
  }
}

// The walk starts at the own process and follows parent ids downwards. Descendants with an
// engine's file name, in any case, go to the second list and the others to the first. Descent goes
// on through an engine: the helper started by xray is found, but counts with the program because
// of its own name. A process whose parent is not in our tree, such as 104 under 999, is in neither
// list.
TEST(ProcessTree, EnginesAmongTheDescendantsCountApart) {
  struct Case {
    std::string_view name;
    std::vector<ProcessEntry> entries;
    measurements::ProcessTree expected;
  } cases[] = {
      {"names in any case",
       {{101, kOwn, exe("XRAY")}, {102, kOwn, exe("Sing-Box")}, {103, kOwn, exe("mihomo")}, {104, kOwn, "libxray.so"}},
       {{kOwn}, {101, 102, 103, 104}}},
      {"other names are the program's",
       {{101, kOwn, "xray-helper"}, {102, kOwn, exe("xray") + ".old"}, {103, kOwn, "sh"}},
       {{kOwn, 101, 102, 103}, {}}},
      // Its parent ended, so it was handed to init: no longer ours.
      {"orphaned engine", {{101, 1, exe("xray")}, {102, kOwn, exe("mihomo")}}, {{kOwn}, {102}}},
      {"grandchildren",
       {{101, kOwn, "sh"}, {102, 101, exe("xray")}, {103, 102, "helper"}, {104, 999, exe("sing-box")}},
       {{kOwn, 101, 103}, {102}}},
      // An entry naming itself as its parent is nobody's child; one naming us as a child is ignored.
      {"odd entries", {{kOwn, kOwn, "tarvel_vpn"}, {101, 101, exe("xray")}, {102, kOwn, "helper"}}, {{kOwn, 102}, {}}},
      {"empty list", {}, {{kOwn}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(measurements::split_process_tree(kOwn, c.entries), c.expected);
  }
}

// Adds an application state to the process fixture, for the fields of the sample that come from
// it. The process table holds just the program, so no engine figures get in the way.
class StatsOfTheState : public ProcessStats {
 protected:
  test_support::TempDir dir;
  state::AppState app{program::system_app_parts()};

  StatsOfTheState() {
    app.runtime = std::make_shared<state::RuntimeState>(clock);
    app.cores_dir = dir / "cores";
    processes->entries = {{kOwn, 1, "tarvel_vpn"}};
    processes->set(kOwn, 1, 1000);
  }
  // Hides the base fixture's `sample()`, so the tests of this class pass the state along with the
  // job.
  StatsSample sample() { return measurements::engine_process_stats(&app, job); }
  void write(const std::filesystem::path& path, std::size_t bytes) {
    // Creates the folders on the way, so a test can write into the engine folder without preparing
    // it.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
};

TEST_F(StatsOfTheState, OpenConnectionsOnlyWhileConnectingOrConnected) {
  using connection_status::ConnectionState;
  const connection_counts::ConnectionCounts counts{.tcp = 4, .udp = 1, .proxy = 3, .direct = 2};
  struct Case {
    ConnectionState status;
    bool with_counts;
    std::optional<connection_counts::ConnectionCounts> expected;
  } cases[] = {
      {ConnectionState::connected, true, counts},
      {ConnectionState::connecting, true, counts},
      {ConnectionState::connected, false, std::nullopt},
      // Counts left from the last session.
      {ConnectionState::disconnected, true, std::nullopt},
      {ConnectionState::disconnecting, true, std::nullopt},
      {ConnectionState::error, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(connection_status::kConnectionStateNames[static_cast<int>(c.status)]) +
                 (c.with_counts ? " with counts" : ""));
    // The lock taken by `write()` is a temporary and is released at the end of the statement,
    // before `sample()` reads the status.
    app.runtime->connection_status.write()->status = c.status;
    *app.connection_counts.lock() = c.with_counts ? std::optional(counts) : std::nullopt;
    EXPECT_EQ(sample().open, c.expected);
  }
  *app.connection_counts.lock() = counts;
  // Status and counts are now those of the first case, which reported them, so the missing value
  // below can come only from the poisoned lock.
  app.runtime->connection_status.write()->status = ConnectionState::connected;
  test_support::fail_while_holding(app.connection_counts);
  EXPECT_EQ(sample().open, std::nullopt);
}

// Goes through the state's own settings and profile. The expected offsets are 1 hour (3,600,000
// ms), 168 hours (604,800,000 ms) and the default of 12 hours (43,200,000 ms).
TEST_F(StatsOfTheState, NextRefreshFollowsTheInterval) {
  constexpr std::int64_t kFetched = 1'767'000'000'000;
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> hours;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"0 hours counts as 1", 0, kFetched + 3'600'000},
      {"500 hours stop at a week", 500, kFetched + 604'800'000},
      {"no interval anywhere", std::nullopt, kFetched + 43'200'000},
  };
  app.settings.write()->subscriptionUrl = "https://sub.example/s";
  app.profile.write()->fetchedAt = kFetched;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.settings.write()->subscription.intervalHours = c.hours;
    EXPECT_EQ(sample().nextRefreshAt, c.expected);
  }
  // The link, the fetch time and the interval are all still set; switching automatic refresh off
  // is enough to leave the time out.
  app.settings.write()->subscription.autoUpdate = false;
  EXPECT_EQ(sample().nextRefreshAt, std::nullopt);
}

// The interval comes from the settings, else from the provider, else it is 12 hours, and is held
// between 1 and 168 hours. Bounding it before the multiplication matters: 4,000,000,000 hours in
// milliseconds do not fit in 64 signed bits. The sum is bounded too, so a fetch time just below
// the maximum gives the maximum instead of overflowing. A fetch time of 0 means never fetched and
// gives no refresh time.
TEST(NextRefreshAt, CountsFromTheLastFetch) {
  constexpr std::int64_t kFetched = 1'767'225'600'000;
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    std::string_view name;
    bool auto_update;
    std::optional<std::string> link;
    std::int64_t fetched;
    std::optional<std::uint32_t> settings_hours;
    std::optional<std::uint32_t> provider_hours;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"automatic refresh off", false, "https://sub.example/s", kFetched, 6, 24, std::nullopt},
      {"no link", true, std::nullopt, kFetched, 6, 24, std::nullopt},
      {"never fetched", true, "https://sub.example/s", 0, 6, 24, std::nullopt},
      {"settings before provider", true, "https://sub.example/s", kFetched, 6, 24, kFetched + 6 * kHour},
      {"provider's interval", true, "https://sub.example/s", kFetched, std::nullopt, 24, kFetched + 24 * kHour},
      {"neither: 12 hours", true, "https://sub.example/s", kFetched, std::nullopt, std::nullopt, kFetched + 12 * kHour},
      {"0 counts as 1", true, "https://sub.example/s", kFetched, 0, 24, kFetched + 1 * kHour},
      {"provider's 0 counts as 1", true, "https://sub.example/s", kFetched, std::nullopt, 0, kFetched + 1 * kHour},
      {"at most a week", true, "https://sub.example/s", kFetched, 169, std::nullopt, kFetched + 168 * kHour},
      {"provider's at most a week", true, "https://sub.example/s", kFetched, std::nullopt, 4'000'000'000u,
       kFetched + 168 * kHour},
      {"a fetch time at the top of the range", true, "https://sub.example/s",
       std::numeric_limits<std::int64_t>::max() - 1, 6, std::nullopt, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings s;
    s.subscription.autoUpdate = c.auto_update;
    s.subscription.intervalHours = c.settings_hours;
    s.subscriptionUrl = c.link;
    Profile active;
    active.fetchedAt = c.fetched;
    active.meta.updateIntervalHours = c.provider_hours;
    EXPECT_EQ(measurements::next_refresh_at(s, active), c.expected);
  }
}

TEST_F(StatsOfTheState, GeodataSizeIsTakenOnce) {
  write(app.cores_dir / "geoip.dat", 1000);
  write(app.cores_dir / "geosite.dat", 200);
  write(app.cores_dir / "rules" / "geosite-ru.srs", 30);
  write(app.cores_dir / "rules" / "geoip-ru.srs", 4);
  // Neither the engines nor deeper folders count.
  write(app.cores_dir / exe("xray"), 50'000);
  write(app.cores_dir / "rules" / "old" / "x.srs", 70'000);
  // 1000 + 200 from the engine folder and 30 + 4 from its rules folder.
  EXPECT_EQ(sample().geoBytes, 1234u);
  write(app.cores_dir / "geoip.dat", 5000);
  // The sample repeats the first size although geoip.dat has grown by 4000 bytes; measuring the
  // folder directly gives 5234. A missing folder counts as 0.
  EXPECT_EQ(sample().geoBytes, 1234u);
  EXPECT_EQ(storage::geodata_total_size(app.cores_dir), 5234u);
  EXPECT_EQ(storage::geodata_total_size(dir / "missing"), 0u);
}

// The real process table: engines started by this process, one under a name in capitals.
TEST(ProcessStatsOfThisProcess, CountsItsEngineChildren) {
  test_support::FakeCores cores;
  const auto xray = cores.install("xray");
  const auto shouting = cores / exe("MIHOMO");
  // The copy is the same program under another name, so only the spelling can make a difference to
  // how the two are sorted.
  std::filesystem::copy_file(xray, shouting);
  platform::Launcher launcher;
  // Each waits for its configuration on standard input, which stays open.
  platform::SpawnCommand command;
  command.program = xray.string();
  command.args = {"run"};
  command.stdin_pipe = true;
  auto first = launcher.spawn(command);
  command.program = shouting.string();
  command.args = {"-f", "-"};
  auto second = launcher.spawn(command);
  // Both process ids are needed below, so the test stops here if either start failed.
  ASSERT_TRUE(first && second);

  const auto table = std::make_shared<platform::SystemProcessTable>();
  const auto tree = measurements::split_process_tree(table->own_pid(), table->list());
  EXPECT_TRUE(std::ranges::find(tree.engines, first->pid()) != tree.engines.end());
  EXPECT_TRUE(std::ranges::find(tree.engines, second->pid()) != tree.engines.end());
  // The own process always heads the program's list, whatever order the system lists processes in.
  EXPECT_EQ(tree.app.front(), table->own_pid());

  measurements::StatsJob job{table, std::make_shared<platform::SystemClock>(), std::nullopt};
  const auto stats = measurements::engine_process_stats(nullptr, job);
  ASSERT_TRUE(stats.app && stats.core);
  // This is the job's first sample, so the share is 0 even with a real clock. Real memory use
  // varies, so the checks below set only lower bounds.
  EXPECT_EQ(stats.app->cpu, 0);
  EXPECT_GT(stats.app->memory, 1'000'000u);
  EXPECT_GT(stats.core->memory, 0u);

  // With the engines gone the same job reports none.
  first->kill();
  second->kill();
  EXPECT_EQ(measurements::engine_process_stats(nullptr, job).core, std::nullopt);
}

}  // namespace
