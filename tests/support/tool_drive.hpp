#pragma once
// The desktop program's system tools for one test: a temporary drive root whose system directory
// holds copies of tools/fake-tool under the tools' names, their knob and record files under a
// temporary platform root, and a manual clock that the tools' sleeping seam moves only while the
// test says so (a tool still starting is never timed out by a clock that runs ahead).
#include <signal.h>
#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "desktop/measurements/system_tools.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/env_var.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class ToolDrive {
 public:
  ToolDrive() : platform_root_("Q58_PLATFORM_ROOT", (dir / "platform").string()) {}

  // Copies the stand-in into the system directory as `tool` (a path below it).
  void install(std::string_view tool, std::string_view system_dir = platform::kDefaultSystemDirectory) const {
    const auto target = platform::native_path(drive_root(), platform::in_system_directory(system_dir, tool));
    std::filesystem::create_directories(target->parent_path());
    std::filesystem::copy_file(fake_tool_path(), *target, std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::path drive_root() const { return dir / "drive"; }
  std::filesystem::path native(std::string_view windows) const { return *platform::native_path(drive_root(), windows); }

  // {"<tool file name>": {knobs}} for the next runs.
  void knobs(const nlohmann::json& all) const {
    std::filesystem::create_directories(dir / "platform/fake-tool");
    std::ofstream(dir / "platform/fake-tool/knobs.json") << all.dump();
  }
  // One record per tool run, in the order the tools started.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "platform/fake-tool/record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto parsed = nlohmann::json::parse(line, nullptr, false); !parsed.is_discarded()) out.push_back(parsed);
    return out;
  }
  // The clock moves with the tools' waits from the moment `n` tools have recorded their start.
  void advance_once_started(std::size_t n) {
    advance_ = [this, n] { return records().size() >= n; };
  }

  // The tools over this drive; `system_dir` as GetSystemDirectoryW would answer it.
  system_tools::SystemTools tools(std::string system_dir = std::string(platform::kDefaultSystemDirectory)) {
    return {.blocking = pool.get_executor(),
            .launcher = launcher,
            .clock = clock,
            .sleep =
                [this](std::chrono::milliseconds ms) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  if (advance_ && advance_()) clock->advance_ms(ms.count());
                },
            .machine = {.drive_root = drive_root(), .system_directory = std::move(system_dir)}};
  }
  std::int64_t elapsed_ms() const { return clock->monotonic_ms() - start_ms_; }

  // The process has ended and been reaped: not even a zombie is left.
  static bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

  TempDir dir;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'765'000'000'000, 60'000);
  std::shared_ptr<platform::Launcher> launcher = std::make_shared<platform::Launcher>();

 private:
  EnvVar platform_root_;
  std::function<bool()> advance_;
  std::int64_t start_ms_ = clock->monotonic_ms();

 public:
  // Last, so its threads are joined before what they use goes.
  boost::asio::thread_pool pool{2};
};

}  // namespace test_support
