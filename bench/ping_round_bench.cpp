// A full ping round of 5,000 locations with a prober that answers at once: what remains is the
// round's own cost (registration, the accumulator, the table and the history, the in-flight map
// and the event payloads), one result published per location.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/engine/ping_round.hpp"
#include "desktop/program/app.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/clock.hpp"

namespace {

constexpr int kLocations = 5'000;

void BM_PingRound5000InstantProbes(benchmark::State& state) {
  auto clock = std::make_shared<platform::ManualClock>();
  auto app_state = std::make_shared<state::AppState>(program::system_app_parts());
  app_state->runtime = std::make_shared<state::RuntimeState>(clock);
  app_state->runtime->window_visible = true;  // every result goes out one by one too
  std::vector<Node> nodes;
  nodes.reserve(kLocations);
  for (int i = 0; i < kLocations; ++i) {
    Node node;
    node.id = fmt::format("{:08x}-location-{}", i * 2654435761u, i);
    node.name = fmt::format("Локация {}", i);
    node.protocol = "vless";
    node.address = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255);
    node.port = 443;
    nodes.push_back(std::move(node));
  }
  app_state->profile.write()->nodes = std::move(nodes);
  auto handle = std::make_shared<program::App>();
  handle->manage(app_state);
  std::uint32_t delay = 17;
  engine::PingWorld world;
  world.probe = [&delay](net::LatencyProbe probe) -> boost::asio::awaitable<net::LatencyResult> {
    delay = delay * 1103515245u + 12345u;
    co_return net::LatencyResult{std::move(probe.key), 20 + (delay >> 16) % 400};
  };
  for (auto _ : state) {
    clock->advance_ms(1);  // each round starts after the last one's stamp
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, engine::ping_locations(*app_state, handle, std::nullopt, world),
                                      boost::asio::use_future);
    io.run();
    benchmark::DoNotOptimize(done.get());
  }
  state.SetItemsProcessed(state.iterations() * kLocations);
}

}  // namespace

BENCHMARK(BM_PingRound5000InstantProbes)->Unit(benchmark::kMillisecond);
