// The program list over a recorded machine: 2,000 processes of 300 executables, each with a
// 48-pixel icon and a description. What it costs is the per-executable work (the PNG, its base64
// and the description), which duplicates never reach.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "desktop/measurements/app_list.hpp"
#include "tests/fakes/recorded_exe_resources.hpp"
#include "tests/fakes/recorded_processes.hpp"

namespace {

// Times list_apps_task over a machine held in memory and checks that it returns one entry per
// executable, not one per process. recorded_machine fills a process table and, for each distinct
// path, one set of resources. The benchmark builds it once before the loop, so the iterations
// share one recording and its construction stays out of the timing.
constexpr int kProcesses = 2000;
constexpr int kExecutables = 300;

measurements::MachineProcesses recorded_machine() {
  auto processes = std::make_shared<fakes::RecordedProcesses>();
  auto resources = std::make_shared<fakes::RecordedExeResources>();
  for (int i = 0; i < kProcesses; ++i) {
    // 2,000 is 6 * 300 + 200, so programs 0 to 199 get seven processes each and the rest six;
    // process 300 is program0 again.
    const int exe = i % kExecutables;
    const std::string name = "program" + std::to_string(exe) + ".exe";
    const std::string path = "D:\\Programs\\" + std::to_string(exe) + "\\" + name;
    processes->add({.pid = static_cast<std::uint32_t>(100 + i), .name = name, .path = path});
    // Below 300, i equals exe, so the first pass has already recorded the resources of every path.
    if (i >= kExecutables) continue;
    fakes::RecordedIcon icon{.width = 48, .height = 48};
    icon.colour.resize(48 * 48 * 4);
    // The program number shifts the byte pattern so that icons differ; only numbers 256 apart,
    // such as 0 and 256, share their pixels.
    for (std::size_t b = 0; b < icon.colour.size(); ++b) icon.colour[b] = static_cast<std::byte>((b * 7 + exe) & 0xFF);
    const std::u16string title = u"Program " + std::u16string(1, static_cast<char16_t>(u'A' + exe % 26));
    // The translation bytes are two little-endian words, 0x0409 and 0x04B0, which spell the key
    // 040904b0 of the description; change the two together.
    resources->files[path] = {
        .translation = std::vector<std::byte>{std::byte{0x09}, std::byte{0x04}, std::byte{0xB0}, std::byte{0x04}},
        .descriptions = {{"040904b0", fakes::utf16le(title)}},
        .has_version = true,
        .icon = icon};
  }
  return {.table = processes, .processes = processes, .resources = resources};
}

void BM_ListApps2000Processes(benchmark::State& state) {
  const auto machine = recorded_machine();
  for (auto _ : state) {
    auto entries = measurements::list_apps_task(machine);
    if (entries.size() != kExecutables) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListApps2000Processes)->Unit(benchmark::kMillisecond);

}  // namespace
