// Geodata reading and routing evaluation at the sizes the engines' files and a large custom
// routing section reach.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/geodata_files.hpp"
#include "core/checks/geodata.hpp"
#include "core/checks/routecheck.hpp"
#include "tests/support/geo_wire.hpp"

namespace {

using bench_geodata::geosite_file;
using bench_geodata::kCodes;

void BM_ListGeositeCodes(benchmark::State& state) {
  // The first call generates the file and later ones return the same string, so taking the
  // reference here keeps the generation out of the timing.
  const std::string& file = geosite_file();
  for (auto _ : state) {
    auto codes = geodata::list_geo_codes(file);
    benchmark::DoNotOptimize(codes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_ListGeositeCodes)->Unit(benchmark::kMillisecond);

// The routing check's read: three codes, one at the very end of the file.
void BM_ReadWantedGeositeEntries(benchmark::State& state) {
  const std::string& file = geosite_file();
  // The generated file spells its codes in capitals, CODE-3 and so on. The last one, code-1499,
  // also takes the remainder of the division: 833 patterns, where the others have 333.
  const std::vector<std::string> codes = {"code-3", "code-700", fmt::format("code-{}", kCodes - 1)};
  for (auto _ : state) {
    auto entries = routecheck::read_geosite_entries(file, codes);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ReadWantedGeositeEntries)->Unit(benchmark::kMillisecond);

// 300 rules of every condition kind, most of which a destination passes through without a match.
json::Value routing_rules() {
  json::Value rules = json::Value::array();
  for (int i = 0; i < 300; ++i) {
    json::Value r = {{"type", "field"}, {"outboundTag", i % 2 ? "proxy" : "direct"}};
    // Each kind gets 50 rules. Since 6 is even, a kind keeps one outbound: cases 0, 2 and 4 are
    // direct, cases 1, 3 and 5 proxy.
    switch (i % 6) {
      case 0: r["domain"] = {fmt::format("domain:d{}.example", i), fmt::format("full:f{}.example", i)}; break;
      // In code-7 the ads attribute sits on every twentieth pattern from the fourth on, 17 of its
      // 333.
      case 1: r["domain"] = {fmt::format("keyword:kw{}", i), "geosite:code-7@ads"}; break;
      case 2: r["ip"] = {fmt::format("10.{}.0.0/16", i % 256), fmt::format("2001:db8:{:x}::/48", i)}; break;
      // The ranges start at 10,003, far above the destinations' ports of 443 to 492.
      case 3: r["port"] = fmt::format("{}-{}", 10'000 + i, 10'000 + i + 5); break;
      case 4:
        r["domain"] = {fmt::format("regexp:^r{}\\.", i)};
        r["network"] = "udp";
        break;
      case 5:
        r["ip"] = {"geoip:private"};
        // The benchmark evaluates with the inbound socks-in, which this tag does not name.
        r["inboundTag"] = {"other-in"};
        break;
    }
    rules.push_back(std::move(r));
  }
  // The 301st rule carries no condition and has to stay last, behind the rules the benchmark wants
  // walked.
  rules.push_back({{"type", "field"}, {"outboundTag", "proxy"}});
  return rules;
}

void BM_EvaluateRouting10000(benchmark::State& state) {
  const json::Value rules = routing_rules();
  // The only geosite code the rules name; a rule with another code needs it added here.
  const std::vector<std::string> site_codes = {"code-7"};
  routecheck::RouteGeoData geo;
  geo.geosite = routecheck::share_entries(*routecheck::read_geosite_entries(geosite_file(), site_codes));
  struct Destination {
    routecheck::RouteTarget target;
    std::vector<ip::Address> addresses;
  };
  std::vector<Destination> destinations;
  // Destination 1000, for example, is host1000.site3.example over tcp, port 443, at 198.51.232.0.
  // One in three uses udp.
  for (int i = 0; i < 10'000; ++i) {
    Destination d;
    d.target = {fmt::format("host{}.site{}.example", i, i % 997), i % 3 ? "tcp" : "udp",
                static_cast<std::uint16_t>(443 + i % 50)};
    // The remainders keep both octets within 0 to 255, so the parse result can be dereferenced
    // directly.
    d.addresses.push_back(*ip::parse_address(fmt::format("198.51.{}.{}", i % 256, i % 200)));
    destinations.push_back(std::move(d));
  }
  std::vector<routecheck::RouteProblem> problems;
  for (auto _ : state) {
    for (const Destination& d : destinations) {
      auto m = routecheck::evaluate_routing_rules(rules, d.target, "socks-in", d.addresses, geo, problems);
      benchmark::DoNotOptimize(m);
    }
  }
  // An item is one destination taken through the rule list, not one rule.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
}
BENCHMARK(BM_EvaluateRouting10000)->Unit(benchmark::kMillisecond);

}  // namespace
