// The geodata check that runs before every engine start and every rule save: cold (both data
// files read and listed) and warm (two stamps and a shared copy).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/geodata_files.hpp"
#include "desktop/storage/geodata_check.hpp"

namespace {

using bench_geodata::cores;

void BM_GeodataCheckCold(benchmark::State& state) {
  const auto files = std::make_shared<platform::PosixFileOps>();
  for (auto _ : state) {
    storage::GeodataCheck check(files);
    auto index = check.check(cores().path(), settings::EngineKind::xray);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_GeodataCheckCold)->Unit(benchmark::kMillisecond);

void BM_GeodataCheckWarm(benchmark::State& state) {
  storage::GeodataCheck check(std::make_shared<platform::PosixFileOps>());
  (void)check.check(cores().path(), settings::EngineKind::xray);
  for (auto _ : state) {
    auto index = check.check(cores().path(), settings::EngineKind::xray);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_GeodataCheckWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
