// The DNS trace's event callback as a busy machine drives it: queries from processes whose answer
// is cached, over a full table of 2000 names, each name already in its state so no event rewrites
// the names file. What is left is the per-event cost the trace promises: a cache lookup and a
// table update.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "service/state/dns_trace.hpp"

namespace {

std::vector<std::uint8_t> utf16(const std::string& ascii) {
  std::vector<std::uint8_t> out;
  for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}

// Even process ids are the bypassed game, odd ones the shell.
class AlternateImages final : public svc_state::ProcessImages {
 public:
  std::optional<std::string> image_path(std::uint32_t pid) override {
    return pid % 2 == 0 ? R"(C:\G\GAME.EXE)" : R"(C:\Windows\explorer.exe)";
  }
};

void BM_OnDnsEventCachedProcesses(benchmark::State& bench) {
  auto clock = std::make_shared<platform::ManualClock>();
  svc_state::DnsTraceContext context;
  context.apps = {"Game.exe", "Launcher.exe"};
  context.names_file = std::filesystem::temp_directory_path() / "q58-bench-direct-dns-names.json";
  context.clock = clock;
  context.images = std::make_shared<AlternateImages>();
  // Every name is asked by both kinds of process, the other program first, so each stays off the
  // list and the set-up writes no file either.
  std::vector<std::vector<std::uint8_t>> names;
  for (int i = 0; i < 2000; ++i) names.push_back(utf16("host" + std::to_string(i) + ".Example.COM."));
  for (std::uint32_t pid : {101u, 100u}) {
    for (const auto& data : names) svc_state::on_dns_event({svc_state::kDnsQueryEvent, pid, data, &context});
  }
  std::size_t at = 0;
  std::uint32_t pid = 100;
  for (auto _ : bench) {
    svc_state::on_dns_event({svc_state::kDnsQueryEvent, pid, names[at], &context});
    at = at + 1 == names.size() ? 0 : at + 1;
    pid = pid == 100 ? 101 : 100;
  }
  bench.SetItemsProcessed(bench.iterations());
  std::filesystem::remove(context.names_file);
}
BENCHMARK(BM_OnDnsEventCachedProcesses);

}  // namespace
