// One second of the traffic poller's work with xray behind the TUN front, without its two local
// HTTP exchanges and without a save: a 50-tag /debug/vars reply read and summed, a 2,000-connection
// TUN front reply read, split and fed into the connection table, the rates, the history row and
// the hour's usage accounted in memory. The poller does this once a second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "desktop/model/connection_table.hpp"
#include "desktop/model/engine_stats.hpp"
#include "desktop/model/traffic_ring.hpp"
#include "desktop/storage/usage_store.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"

namespace {

// Tags 0 to 39 are named b-i and the rest freedom-i, the names BM_TrafficTick looks up. A tag's
// counters grow by 1,000 up and 9,000 down per step, so replies of consecutive steps give a steady
// rate.
std::string xray_reply(int tags, std::uint64_t step) {
  std::string body = R"({"stats":{"inbound":{"socks-in":{"uplink":1,"downlink":2}},"outbound":{)";
  for (int i = 0; i < tags; ++i)
    body +=
        fmt::format(R"({}"{}":{{"uplink":{},"downlink":{}}})", i ? "," : "",
                    i < 40 ? fmt::format("b-{}", i) : fmt::format("freedom-{}", i), step * 1000 + i, step * 9000 + i);
  return body + R"(}},"memstats":{"Alloc":123456,"TotalAlloc":999999}})";
}

// The ids depend on i alone, so every step describes the same connections with larger counters, 17
// more up and 131 more down per step. Every fifth is udp, every third goes out as direct, and
// hosts and programs repeat after 700 and 40 connections.
std::string front_reply(int connections, std::uint64_t step) {
  std::string body =
      fmt::format(R"({{"downloadTotal":{},"uploadTotal":{},"connections":[)", step * 5'000'000, step * 400'000);
  for (int i = 0; i < connections; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(
        R"({{"id":"{:08x}-5b1c-4c1e-9d2b-7e0c5a1b0000","metadata":{{"network":"{}","type":"Tun","sourceIP":"172.19.0.1",)"
        R"("destinationIP":"203.0.113.{}","sourcePort":"{}","destinationPort":"443","host":"site{}.example.com",)"
        R"("processPath":"C:\\Program Files\\App{}\\app{}.exe"}},"upload":{},"download":{},"chains":["{}"],"rule":"final"}})",
        i, i % 5 == 0 ? "udp" : "tcp", i % 250, 40000 + i, i % 700, i % 40, i % 40, step * 17 + i, step * 131 + i,
        i % 3 == 0 ? "direct" : "proxy");
  }
  return body + "]}";
}

void BM_TrafficTick(benchmark::State& state) {
  std::vector<std::string> xray, front;
  // The replies are written before the timed loop so that formatting them is not measured; eight
  // steps let consecutive ticks see changed counters.
  for (std::uint64_t step = 1; step <= 8; ++step) {
    xray.push_back(xray_reply(50, step));
    front.push_back(front_reply(2000, step));
  }
  std::vector<std::string> proxy_tags, direct_tags;
  for (int i = 0; i < 40; ++i) proxy_tags.push_back(fmt::format("b-{}", i));
  for (int i = 40; i < 50; ++i) direct_tags.push_back(fmt::format("freedom-{}", i));
  connection_table::ConnectionTable table;
  connection_table::CountsCell counts;
  engine_stats::ClashSplit split;
  traffic_ring::TrafficRing history;
  storage::UsageState usage;
  platform::ManualClock clock(1'700'000'000'000);
  platform::PosixFileOps files;
  const storage::UsageIo io{.files = files, .path = std::nullopt, .clock = clock};
  // The empty check must come first, since back() on an empty chain list is undefined. A
  // connection without a chain counts as proxied.
  const engine_stats::ProxyRule front_rule = [](const engine_stats::ClashConn& c) {
    return c.chains.empty() || c.chains.back() != "direct";
  };
  std::uint64_t up = 0, down = 0, i = 0;
  for (auto _ : state) {
    // The ninth tick reads the first reply again, so the counters fall once per round of eight
    // while the clock keeps moving forward.
    const std::size_t at = i++ % xray.size();
    clock.advance_ms(1000);
    const auto vars = engine_stats::parse_xray_vars(xray[at]);
    std::uint64_t total_up = 0, total_down = 0;
    for (const auto& tag : proxy_tags)
      if (const auto it = vars->stats.outbound.find(tag); it != vars->stats.outbound.end()) {
        total_up += it->second.uplink;
        total_down += it->second.downlink;
      }
    // These results are not summed; DoNotOptimize keeps the lookups from being removed.
    for (const auto& tag : direct_tags) benchmark::DoNotOptimize(vars->stats.outbound.find(tag));
    const auto snapshot = engine_stats::parse_clash_snapshot(front[at]);
    connection_table::update_from_tun_front(table, counts, *snapshot, clock.now_ms());
    benchmark::DoNotOptimize(engine_stats::split_clash_totals(split, *snapshot, front_rule));
    // The totals are unsigned, so a fall must give 0 rather than wrap round. Upload sums to 40,780
    // at step 1 and 320,780 at step 8: going up one step yields 40,000, the return to step 1
    // yields 0, and storing the lower total lets the next tick yield 40,000 again.
    const std::uint64_t d_up = total_up >= up ? total_up - up : 0, d_down = total_down >= down ? total_down - down : 0;
    up = total_up;
    down = total_down;
    history.push({.at = clock.now_ms(), .up = d_up, .down = d_down, .directUp = 0, .directDown = 0});
    storage::account_usage(usage, io, {.up = d_up, .down = d_down, .directUp = 1, .directDown = 1}, "Riga");
  }
}
BENCHMARK(BM_TrafficTick)->Unit(benchmark::kMillisecond);

}  // namespace
