// The service's log ring: pushes of engine-like lines (sing-box's own format, CR LF endings, some
// long) into a full ring, as the engine readers do while a tunnel carries traffic.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "service/state/log_ring.hpp"

namespace {

std::vector<std::string> engine_lines() {
  return {
      "+0300 2026-12-15 10:00:01 INFO [3412 12ms] inbound/tun[tun-in]: inbound connection from 172.19.0.1:51234\r",
      "+0300 2026-12-15 10:00:01 INFO [3412 12ms] outbound/socks[proxy]: outbound connection to example.com:443\r",
      "+0300 2026-12-15 10:00:02 ERROR [3413 0ms] dns: exchange failed for www.example.org. IN A: context canceled  ",
      "+0300 2026-12-15 10:00:02 DEBUG router: match[2] process_path_regex=[(?i)^C:\\\\Program Files\\\\Q58 VPN\\\\"
      "cores\\\\xray\\.exe$] => direct " +
          std::string(300, 'x'),
      std::string(2500, 'y'),  // a line past the cut
  };
}

void BM_PushLogRing(benchmark::State& bench) {
  const auto lines = engine_lines();
  svc_state::LogRing ring;
  for (int i = 0; i < 300; ++i) svc_state::push_log_ring(ring, lines[0]);  // full: every push drops one
  std::size_t at = 0;
  for (auto _ : bench) {
    svc_state::push_log_ring(ring, lines[at]);
    at = at + 1 == lines.size() ? 0 : at + 1;
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_PushLogRing);

void BM_SnapshotLogRing(benchmark::State& bench) {
  const auto lines = engine_lines();
  svc_state::LogRing ring;
  for (int i = 0; i < 300; ++i) svc_state::push_log_ring(ring, lines[static_cast<std::size_t>(i) % lines.size()]);
  for (auto _ : bench) benchmark::DoNotOptimize(svc_state::snapshot_log_ring(ring));
}
BENCHMARK(BM_SnapshotLogRing);

}  // namespace
