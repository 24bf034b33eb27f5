// xray's access log on a busy machine: 100,000 access lines from local programs through the
// reader's handling, attribution on and the port snapshot warm. The system's connection table is
// read at most once per 100 ms (500 ms for known ports); here the clock stands, so it is read once
// and each line costs the parse, the verdict, the name lookup and the row.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "desktop/engine/engine_output.hpp"
#include "platform/base/clock.hpp"

namespace {

void BM_AccessLinesAttributed(benchmark::State& state) {
  std::vector<platform::TcpOwner> owners;
  for (std::uint16_t port = 40000; port < 41000; ++port)
    owners.push_back({port, static_cast<std::uint32_t>(port % 50)});
  const engine::PortOwnerSources sources{
      [&] { return owners; },
      [](std::uint32_t pid) { return std::optional<std::uint64_t>(pid * 1000); },
      [](std::uint32_t pid) { return std::optional<std::string>(fmt::format("C:\\Apps\\app{}.exe", pid)); },
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 100'000; ++i)
    lines.push_back(
        fmt::format("2024/01/01 10:00:00 from 127.0.0.1:{} accepted tcp:site{}.example.com:443 "
                    "[mixed-in >> proxy]",
                    40000 + i % 1000, i % 300));
  platform::ManualClock clock;
  const engine::AccessContext context{sources, clock};
  for (auto _ : state) {
    connection_table::ConnectionTable table;
    for (const auto& line : lines) benchmark::DoNotOptimize(engine::handle_access_line(table, line, true, context));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_AccessLinesAttributed)->Unit(benchmark::kMillisecond);

}  // namespace
