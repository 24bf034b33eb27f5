// The ranking of the automatic location choice, which runs under the ping-table lock: 10,000
// locations of mixed transports, every one in the ranking map (one in ten unanswered), and a
// failure map of 500 servers spread over the families, some cooling down.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/checks/auto_health.hpp"
#include "desktop/measurements/ping_table.hpp"

namespace {

constexpr int kLocations = 10'000;
constexpr int kFailures = 500;
constexpr std::int64_t kNow = 1'700'000'000'000;

struct Ranked {
  std::vector<Node> nodes;
  measurements::PingMap ranking;
  auto_health::AutoHealthState health;
};

Ranked ranked_pool() {
  Ranked out;
  out.nodes.reserve(kLocations);
  std::uint32_t delay = 17;
  const char* securities[] = {"reality", "tls", "", "reality"};
  for (int i = 0; i < kLocations; ++i) {
    Node node;
    node.id = fmt::format("{:08x}-location-{}", i * 2654435761u, i);
    node.name = fmt::format("Локация {}", i);
    node.protocol = i % 5 == 0 ? "hysteria2" : "vless";
    node.security = securities[i % 4];
    node.transport = i % 3 == 0 ? "grpc" : "tcp";
    delay = delay * 1103515245u + 12345u;
    if (i % 10 == 0)
      out.ranking[node.id] = std::nullopt;
    else
      out.ranking[node.id] = 20 + (delay >> 16) % 400;
    out.nodes.push_back(std::move(node));
  }
  for (int i = 0; i < kFailures; ++i) {
    const Node& node = out.nodes[static_cast<std::size_t>(i) * (kLocations / kFailures)];
    out.health.failures[node.id] = {kNow - i * 60'000, static_cast<std::uint32_t>(1 + i % 4),
                                    auto_health::transport_family(node)};
  }
  return out;
}

void BM_RankTenThousandLocations(benchmark::State& state) {
  const Ranked ranked = ranked_pool();
  std::vector<const Node*> pool;
  for (const Node& node : ranked.nodes) pool.push_back(&node);
  for (auto _ : state) {
    std::vector<const Node*> order = pool;
    measurements::sort_by_ping(order, ranked.ranking, ranked.health, kNow);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * kLocations);
}
BENCHMARK(BM_RankTenThousandLocations)->Unit(benchmark::kMillisecond);

}  // namespace
