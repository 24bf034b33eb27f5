// Loading the subscription registry, which every start does before the window shows: a sealed
// subscriptions.json of 20 keys that each keep 2,000 locations, beside its floor (the same file
// read, unsealed and parsed, and nothing else).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/base/json/reader.hpp"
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

// A data folder holding the registry as the program writes it; removed with the fixture.
class SealedRegistry {
 public:
  SealedRegistry() : dir_(make_dir()), sealer_(dir_ / "platform", 1000), store_(files_, sealer_, errors_) {
    std::vector<storage::Entry> entries;
    for (int k = 0; k < kKeys; ++k) {
      Profile profile;
      profile.meta.title = fmt::format("Plan {}", k);
      profile.nodes = locations(k);
      profile.fetchedAt = 1700000000000;
      entries.push_back(
          {fmt::format("https://sub.example.com/s/key{}", k), fmt::format("Key {}", k), "s0", std::move(profile)});
    }
    saved_ = storage::save_subscription_registry(store_, dir_, entries).has_value();
  }
  ~SealedRegistry() { std::filesystem::remove_all(dir_); }
  SealedRegistry(const SealedRegistry&) = delete;
  SealedRegistry& operator=(const SealedRegistry&) = delete;

  bool saved() const { return saved_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / "subscriptions.json"; }
  platform::PosixFileOps& files() { return files_; }
  storage::Store& store() { return store_; }

 private:
  static std::filesystem::path make_dir() {
    char pattern[] = "/tmp/q58-bench-registry-XXXXXX";
    return ::mkdtemp(pattern);
  }

  std::filesystem::path dir_;
  platform::PosixFileOps files_;
  platform::UserSealer sealer_;
  std::ostringstream errors_;
  storage::Store store_;
  bool saved_ = false;
};

void report(benchmark::State& state, const SealedRegistry& fixture) {
  const auto bytes = std::filesystem::file_size(fixture.file());
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_LoadSealedRegistry20x2000(benchmark::State& state) {
  SealedRegistry fixture;
  if (!fixture.saved()) state.SkipWithError("save failed");
  const storage::HostList hosts = {"sub.example.com"};
  std::size_t loaded = 0;
  for (auto _ : state) {
    auto list = storage::load_subscription_registry(fixture.store(), fixture.dir(), std::nullopt, hosts);
    loaded = list.size();
    benchmark::DoNotOptimize(list);
  }
  if (loaded != kKeys) state.SkipWithError("the registry did not load whole");
  report(state, fixture);
}
BENCHMARK(BM_LoadSealedRegistry20x2000)->Unit(benchmark::kMillisecond);

// The floor of the load: the file read, its envelope parsed, the payload unsealed and parsed by
// the JSON reader (checked whole), and nothing built from it.
void BM_LoadSealedRegistry20x2000Floor(benchmark::State& state) {
  SealedRegistry fixture;
  if (!fixture.saved()) state.SkipWithError("save failed");
  bool whole = true;
  for (auto _ : state) {
    auto text = [&]() -> std::optional<std::string> {
      auto bytes = fixture.files().read_file(fixture.file());
      if (!bytes) return std::nullopt;
      auto envelope = json::parse_value(*bytes);
      if (!envelope) return std::nullopt;
      auto sealed = storage::envelope_sealed_text(*envelope);
      if (!sealed) return std::nullopt;
      return fixture.store().unseal_secret(*sealed);
    }();
    if (!text) {
      whole = false;
      break;
    }
    const json::Document document = json::Document::parse(*text);
    whole = whole && document.root().skip() && document.rest();
    benchmark::DoNotOptimize(document);
  }
  if (!whole) state.SkipWithError("the registry did not read whole");
  report(state, fixture);
}
BENCHMARK(BM_LoadSealedRegistry20x2000Floor)->Unit(benchmark::kMillisecond);

}  // namespace
