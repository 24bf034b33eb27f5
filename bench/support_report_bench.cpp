// The longest step of a support report besides the checks: its 4 MiB log masked line by line with
// the catalogue's server hosts (200: a large provider), beside the whole-log figure of
// redact_bench.cpp.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desktop/commands/support_report.hpp"

namespace {

std::string report_log(std::size_t size) {
  std::string log;
  for (unsigned i = 0; log.size() < size; ++i) {
    switch (i % 4) {
      case 0: log += "1700000000123 [app] Подключено: node" + std::to_string(i % 200) + ".example.com:443"; break;
      case 1: log += "1700000000456 [xray] accepted tcp:203.0.113." + std::to_string(i % 250) + ":443 [proxy]"; break;
      case 2: log += "1700000000789 [app] Подписка обновлена: https://sub.example.net/sub/abcdef0123456789"; break;
      default: log += "1700000001000 [sing-box] INFO inbound/socks[in]: connection from 127.0.0.1:50123"; break;
    }
    log += '\n';
  }
  return log;
}

void BM_MaskReportLines4MiB(benchmark::State& state) {
  const std::string log = report_log(4u << 20);
  std::vector<std::string> hosts;
  for (int i = 0; i < 200; ++i) hosts.push_back("node" + std::to_string(i) + ".example.com");
  for (auto _ : state) benchmark::DoNotOptimize(commands::mask_report_lines(log, hosts));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_MaskReportLines4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
