// Logging throughput: 100,000 lines through redaction, the file (with rotation every mebibyte)
// and the ring, into a temporary folder. Lines look like the program's own and engine output.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/base/clock.hpp"

namespace {

std::vector<std::string> sample_lines() {
  return {
      "xray: 2026/12/14 10:00:01 [Info] [3412] proxy/vless/outbound: tunneling request to tcp:example.com:443",
      "connect password=hunter2 to vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@198.51.100.7:443?security=reality",
      "Подписка обновлена: 42 локации, 3 пропущено",
      "GET https://sub.example.net/api/sub/AbCdEfGhIjKlMnOp1234567890 -> 200 (18 KiB)",
      "ping de-1 tcp 38 ms, nl-2 tcp 41 ms, fi-3 failed: timed out",
  };
}

void BM_LogLines(benchmark::State& bench) {
  constexpr int kLines = 100'000;
  const auto lines = sample_lines();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("q58-log-bench-" + std::to_string(std::random_device{}()));
  for (auto _ : bench) {
    bench.PauseTiming();
    std::filesystem::remove_all(dir);
    auto clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
    state::RuntimeState runtime{clock};
    state::open_log(runtime, dir);
    bench.ResumeTiming();
    for (int i = 0; i < kLines; ++i) state::log_app_line(runtime, lines[static_cast<std::size_t>(i) % lines.size()]);
  }
  std::filesystem::remove_all(dir);
  bench.SetItemsProcessed(bench.iterations() * kLines);
}
BENCHMARK(BM_LogLines)->Unit(benchmark::kMillisecond);

}  // namespace
