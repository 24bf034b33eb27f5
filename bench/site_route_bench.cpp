// The site check's route explanation of one site over a cores folder holding a geosite.dat of 1,500
// codes and 500,000 domains: cold (a fresh geodata cache, which reads and scans the files for the
// codes the document names) and warm (the cache kept, so only the build and the walk remain).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/geodata_files.hpp"
#include "desktop/measurements/site_route.hpp"

namespace {

using bench_geodata::cores;

// Smart routing on a trojan location, the user's lists naming a code early and the last code of the
// file; the site is one of the last code's domains, so every rule before that list is passed.
measurements::ExplainRequest request() {
  measurements::ExplainRequest r;
  r.node.id = r.node.name = "Amsterdam";
  r.node.protocol = "trojan";
  r.node.address = "vpn.example";
  r.node.port = 443;
  r.node.outbound = json::Value::parse(R"({"protocol":"trojan","settings":{"servers":[{"address":"vpn.example",
      "port":443,"password":"p"}]},"streamSettings":{"security":"tls"}})");
  r.settings = settings::default_settings();
  r.settings.route.mode = options::RoutingMode::smart;
  r.settings.route.customProxy = {"geosite:code-3", "10.9.0.0/16"};
  r.settings.route.customDirect = {fmt::format("geosite:code-{}", bench_geodata::kCodes - 1), "geoip:c7"};
  r.host = fmt::format("site{}-824.example", bench_geodata::kCodes - 1);
  r.addresses = {"198.51.100.7"};
  r.cores = cores().path();
  return r;
}

void check(const std::expected<measurements::RouteExplanation, xray::BuildRefusal>& explained,
           benchmark::State& state) {
  if (!explained || explained->walk.target != sitecheck::RouteTarget::direct || !explained->walk.custom)
    state.SkipWithError("the site did not take the user's direct list");
}

void BM_ExplainRouteCold(benchmark::State& state) {
  const auto files = std::make_shared<platform::PosixFileOps>();
  const measurements::ExplainRequest r = request();
  for (auto _ : state) {
    storage::GeodataCache cache(files);
    auto explained = measurements::explain_route(r, cache);
    check(explained, state);
    benchmark::DoNotOptimize(explained);
  }
}
BENCHMARK(BM_ExplainRouteCold)->Unit(benchmark::kMillisecond);

void BM_ExplainRouteWarm(benchmark::State& state) {
  storage::GeodataCache cache(std::make_shared<platform::PosixFileOps>());
  const measurements::ExplainRequest r = request();
  (void)measurements::explain_route(r, cache);
  for (auto _ : state) {
    auto explained = measurements::explain_route(r, cache);
    check(explained, state);
    benchmark::DoNotOptimize(explained);
  }
}
BENCHMARK(BM_ExplainRouteWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
