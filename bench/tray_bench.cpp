// Building the tray menu as a rebuild does: 5,000 locations, every one pinged, 50 of them
// favourites, one selected. Beside it the part that is only copying: the ping results taken out
// of the state, which every rebuild pays for before it looks at a location.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/program/app.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/window/tray_menu.hpp"

namespace {

constexpr int kLocations = 5'000;
constexpr int kFavorites = 50;

std::shared_ptr<state::AppState> pinged_state() {
  auto app = std::make_shared<state::AppState>(program::system_app_parts());
  std::vector<Node> nodes;
  nodes.reserve(kLocations);
  window::PingMap pings;
  std::uint32_t delay = 17;
  for (int i = 0; i < kLocations; ++i) {
    Node node;
    node.id = fmt::format("{:08x}-location-{}", i * 2654435761u, i);
    node.name = fmt::format("Локация {} — Frankfurt am Main", i);
    delay = delay * 1103515245u + 12345u;  // spread delays with ties
    pings[node.id] = 20 + (delay >> 16) % 400;
    nodes.push_back(std::move(node));
  }
  {
    auto settings = app->settings.write();
    for (int i = 0; i < kFavorites; ++i) settings->favorites.push_back(nodes[i * (kLocations / kFavorites)].id);
    settings->selected = nodes[kLocations / 2].id;
  }
  app->profile.write()->nodes = std::move(nodes);
  *app->ping_results.write() = std::move(pings);
  return app;
}

void BM_TrayMenu5000Locations50Favorites(benchmark::State& state) {
  program::App app;
  app.manage(pinged_state());
  for (auto _ : state) benchmark::DoNotOptimize(window::build_tray_menu(app, "ru", false));
  state.SetItemsProcessed(state.iterations() * kLocations);
}

void BM_TrayMenuPingCopyFloor(benchmark::State& state) {
  const auto app = pinged_state();
  for (auto _ : state) benchmark::DoNotOptimize(state::ping_results_snapshot(*app));
  state.SetItemsProcessed(state.iterations() * kLocations);
}

}  // namespace

BENCHMARK(BM_TrayMenu5000Locations50Favorites);
BENCHMARK(BM_TrayMenuPingCopyFloor);
