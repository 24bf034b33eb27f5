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

// A cores folder with the generated data files, removed at the end of the run.
class CoresFolder {
 public:
  CoresFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("q58-bench-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::ofstream(path_ / "geosite.dat", std::ios::binary) << bench_geodata::geosite_file();
    std::ofstream(path_ / "geoip.dat", std::ios::binary) << bench_geodata::geoip_file();
  }
  ~CoresFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const CoresFolder& cores() {
  static const CoresFolder folder;
  return folder;
}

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
