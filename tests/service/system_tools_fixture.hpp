#pragma once
// The system tools' stand-ins for one test: a temporary drive root whose C:\Windows\System32
// holds copies of tools/fake-tool as netsh.exe, net.exe, w32tm.exe and
// WindowsPowerShell\v1.0\powershell.exe; the tools' knob and record files under a temporary
// platform root; a manual clock that the polls' sleeping seam moves only when the test says so,
// so a tool that is still starting is never "timed out" by a clock that runs ahead.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/spawn.hpp"
#include "service/control/repair.hpp"
#include "service/step_sleeper.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// The process has ended and been reaped: not even a zombie is left.
inline bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

inline constexpr std::string_view kSystemDir = R"(C:\Windows\System32)";

class SystemTools : public ::testing::Test {
 protected:
  SystemTools() : platform_("Q58_PLATFORM_ROOT", (dir_ / "platform").string()) {
    install_tools(kSystemDir);
    runner_.launcher = launcher_;
    runner_.machine = machine();
    runner_.clock = clock_;
    runner_.sleep = std::make_shared<test_support::StepSleeper>([this](std::chrono::milliseconds ms) {
      asked_.push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (advance_ && advance_()) clock_->advance_ms(ms.count());
      return true;
    });
  }

  // Copies the stand-in under the four tool names into a system directory.
  void install_tools(std::string_view system_dir) {
    for (const char* tool : {"netsh.exe", "net.exe", "w32tm.exe", R"(WindowsPowerShell\v1.0\powershell.exe)"}) {
      const auto target = platform::native_path(drive_root(), platform::in_system_directory(system_dir, tool));
      ASSERT_TRUE(target);
      std::filesystem::create_directories(target->parent_path());
      std::filesystem::copy_file(fake_tool_path(), *target, std::filesystem::copy_options::overwrite_existing);
    }
  }
  std::filesystem::path native(std::string_view windows) const { return *platform::native_path(drive_root(), windows); }
  // The service's machine: the test drive, the default system directory.
  std::filesystem::path drive_root() const { return dir_ / "drive"; }
  platform::MachineOptions machine() const { return {.drive_root = drive_root()}; }

  // {"<tool>": {knobs}} for the next runs.
  void knobs(const nlohmann::json& all) {
    std::filesystem::create_directories(dir_ / "platform/fake-tool");
    std::ofstream(dir_ / "platform/fake-tool/knobs.json") << all.dump();
  }
  // One record per tool run, in the order the tools started.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "platform/fake-tool/record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto parsed = nlohmann::json::parse(line, nullptr, false); !parsed.is_discarded()) out.push_back(parsed);
    return out;
  }
  // The clock moves with the polls from the moment `n` tools have recorded their start.
  void advance_once_started(std::size_t n) {
    advance_ = [this, n] { return records().size() >= n; };
  }
  std::int64_t elapsed_ms() const { return clock_->monotonic_ms() - start_ms_; }

  TempDir dir_;
  EnvVar platform_;
  std::shared_ptr<platform::Launcher> launcher_ = std::make_shared<platform::Launcher>();
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(1'765'000'000'000, 60'000);
  std::int64_t start_ms_ = clock_->monotonic_ms();
  svc_control::ToolRunner runner_;
  std::function<bool()> advance_;
  std::vector<std::chrono::milliseconds> asked_;
};

}  // namespace test_support
