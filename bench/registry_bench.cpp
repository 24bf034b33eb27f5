// Loading the subscription registry, which every start does before the window shows: a sealed
// subscriptions.json of 20 keys that each keep 2,000 locations.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/import/links.hpp"
#include "desktop/storage/key_registry.hpp"
#include "desktop/storage/store.hpp"
#include "platform/base/files.hpp"
#include "platform/system/sealer.hpp"

namespace {

constexpr int kKeys = 20;
constexpr int kLocations = 2000;

std::vector<Node> locations(int key) {
  std::vector<Node> nodes;
  nodes.reserve(kLocations);
  for (int i = 0; i < kLocations; ++i) {
    auto node = links::parse_link(fmt::format(
        "vless://9b0c2a4e-1f3d-4c5b-8a7e-{:012d}@s{}-{}.node.example:443?type=tcp&security=reality&sni=www.example.com"
        "&fp=chrome&pbk=Q2hhbmdlTWVDaGFuZ2VNZUNoYW5nZU1lQ2hhbmdlTWU&sid=ab12#Server%20{}%20{}",
        i, key, i, key, i));
    if (node) nodes.push_back(std::move(*node));
  }
  return nodes;
}

void BM_LoadSealedRegistry20x2000(benchmark::State& state) {
  char pattern[] = "/tmp/q58-bench-registry-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  platform::PosixFileOps files;
  platform::UserSealer sealer(dir / "platform", 1000);
  std::ostringstream errors;
  storage::Store store(files, sealer, errors);
  const storage::HostList hosts = {"sub.example.com"};

  std::vector<storage::Entry> entries;
  for (int k = 0; k < kKeys; ++k) {
    Profile profile;
    profile.meta.title = fmt::format("Plan {}", k);
    profile.nodes = locations(k);
    profile.fetchedAt = 1700000000000;
    entries.push_back({fmt::format("https://sub.example.com/s/key{}", k), fmt::format("Key {}", k), "s0", profile});
  }
  if (!storage::save_subscription_registry(store, dir, entries)) state.SkipWithError("save failed");
  const auto bytes = std::filesystem::file_size(dir / "subscriptions.json");

  std::size_t loaded = 0;
  for (auto _ : state) {
    auto list = storage::load_subscription_registry(store, dir, std::nullopt, hosts);
    loaded = list.size();
    benchmark::DoNotOptimize(list);
  }
  if (loaded != kKeys) state.SkipWithError("the registry did not load whole");
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadSealedRegistry20x2000)->Unit(benchmark::kMillisecond);

}  // namespace
