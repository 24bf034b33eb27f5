// One poll of an engine's port wait on a busy machine: a 5,000-row listener table read and the
// four ports of an engine decided. The wait does this every 100 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "desktop/engine/port_wait.hpp"

namespace {

std::string listener_table(int rows) {
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (int i = 0; i < rows; ++i) {
    // Mostly other programs' sockets on other ports; the engine's four at the end.
    const int port = i < rows - 4 ? 20000 + i : 10808 + (i - (rows - 4));
    text += fmt::format("{:4}: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 {} 1\n",
                        i, port, 1000 + i);
  }
  return text;
}

void BM_PortOwnerOfFourPorts(benchmark::State& state) {
  const std::string text = listener_table(5000);
  const std::vector<std::uint16_t> ports{10808, 10809, 10810, 10811};
  const auto tables = [&](std::uint32_t pid, bool v6) -> std::optional<std::vector<engine::ListenerEntry>> {
    if (v6) return std::vector<engine::ListenerEntry>{};
    return engine::parse_listener_rows(text, false, pid, [](std::uint64_t inode) { return inode >= 1000 + 4996; });
  };
  for (auto _ : state) {
    const auto owner = engine::port_held_by_other(ports, 100, tables);
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(BM_PortOwnerOfFourPorts)->Unit(benchmark::kMicrosecond);

}  // namespace
