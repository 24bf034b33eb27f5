// The interface's starting state with a large catalogue: 2,000 locations with a ping each and a
// history of 10 pings each. BM_GetSnapshot runs the whole command (probe on the blocking pool, the
// copies under their locks, the writing); BM_WriteUiSnapshot only writes already copied sources
// into the one buffer, so the difference is the gathering.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/commands/snapshot.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/ping_events.hpp"
#include "platform/base/clock.hpp"

namespace {

// Fills an AppState with generated locations, pings and histories, then times two ways to the
// interface's text. One runs the get_snapshot coroutine on the fixture's runtime while the
// benchmark thread waits on a future; the other takes its copies once before the loop and repeats
// only the writing. Each benchmark builds its own Fixture, so neither sees state left by the
// other.
constexpr int kLocations = 2000;
constexpr int kHistory = 10;

std::shared_ptr<state::AppState> large_state(const std::filesystem::path& folder) {
  auto app = std::make_shared<state::AppState>(program::system_app_parts());
  app->data_dir = folder;
  app->cores_dir = folder / "cores";
  // The clock holds the same number that is stored as fetchedAt below, so the two agree on
  // whatever day the benchmark runs.
  app->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>(1'767'225'600'000));
  auto profile = app->profile.write();
  auto pings = app->ping_results.write();
  auto history = app->ping_history.write();
  profile->fetchedAt = 1'767'225'600'000;
  for (int i = 0; i < kLocations; ++i) {
    // The longest id here, "n01999", takes 7 bytes with its terminator. Zero padding makes text
    // order equal number order, and the buffer still serves as the key of both maps after node has
    // been moved away.
    char id[16];
    std::snprintf(id, sizeof id, "n%05d", i);
    Node node;
    node.id = id;
    node.name = "🇩🇪 Frankfurt " + std::to_string(i);
    node.country = "DE";
    node.protocol = "vless";
    node.transport = "tcp";
    node.security = "reality";
    node.address = "198.51.100." + std::to_string(i % 250);
    node.port = 443;
    profile->nodes.push_back(std::move(node));
    // Every tenth ping failed.
    (*pings)[id] = i % 10 == 0 ? std::nullopt : std::optional<std::uint32_t>(20 + i % 300);
    // The subscript creates the list on first use. Entries k = 0 and k = 7 are empty, the other
    // eight hold a delay: for i = 5, k = 1 it is 20 + 6 = 26.
    auto& delays = (*history)[id];
    for (int k = 0; k < kHistory; ++k)
      delays.push_back(k % 7 == 0 ? std::nullopt : std::optional<std::uint32_t>(20 + (i + k) % 300));
  }
  return app;
}

struct Fixture {
  // The process id keeps two running processes apart. Fixtures within one process reuse the same
  // path, one after the other, which is why the destructor clears it.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("q58-snapshot-bench-" + std::to_string(::getpid()));
  std::shared_ptr<state::AppState> app;
  runtime::Runtime rt{2, 2};
  Fixture() {
    std::filesystem::create_directories(folder);
    app = large_state(folder);
  }
  ~Fixture() {
    // The error_code overload reports a failed removal here instead of throwing; an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

void BM_GetSnapshot(benchmark::State& bench) {
  Fixture f;
  lib::AppHandleCell no_handle;
  // The context holds raw pointers to the runtime and to no_handle, so both are declared before it
  // and outlive it.
  const state::Context ctx{.state = f.app,
                           .runtime = &f.rt,
                           .store = nullptr,
                           .handles = &no_handle,
                           .engine = nullptr,
                           .geodata = std::make_shared<state::GrammarOnlyGeodata>()};
  std::size_t bytes = 0;
  for (auto _ : bench) {
    // A coroutine task is used up by one run, so each round makes a new one; get() then blocks
    // until it ends, and rounds never overlap.
    auto task = commands::get_snapshot(ctx);
    const invoke::Answer answer =
        boost::asio::co_spawn(f.rt.executor(), std::move(task), boost::asio::use_future).get();
    // An answer without a value counts as 0 bytes.
    bytes = answer.value_or("").size();
    benchmark::DoNotOptimize(bytes);
  }
  bench.counters["bytes"] = static_cast<double>(bytes);
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
}

void BM_WriteUiSnapshot(benchmark::State& bench) {
  Fixture f;
  commands::SnapshotSources sources;
  sources.profile = state::profile_view_snapshot(*f.app);
  sources.pings = state::ping_results_snapshot(*f.app);
  sources.pingHistory = commands::ping_history_snapshot(*f.app);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    const std::string text = commands::write_ui_snapshot(sources);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
}

}  // namespace

// The command's work runs on the runtime's threads, so the benchmark thread's CPU time would miss it.
BENCHMARK(BM_GetSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The writing runs on the benchmark thread itself, so the default CPU time fits here.
BENCHMARK(BM_WriteUiSnapshot)->Unit(benchmark::kMicrosecond);
