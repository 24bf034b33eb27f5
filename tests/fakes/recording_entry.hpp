#pragma once
// Entry's framework and other instances for tests: the framework is built as build_framework
// builds it, every step recorded, and each answer replaceable by the test; process facilities the
// test scripts one answer at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/program/entry.hpp"
#include "platform/base/sys_error.hpp"

namespace fakes {

// Each facility answers through its script; unscripted: not elevated, no paths, nothing alive,
// termination refused, waits back at once.
class ScriptedProcesses final : public platform::ProcessFacilities {
 public:
  struct Script {
    std::function<bool()> elevated = [] { return false; };
    std::function<std::optional<std::string>()> own_executable_path = [] { return std::optional<std::string>(); };
    std::function<std::optional<std::string>(std::uint32_t)> image_path = [](std::uint32_t) {
      return std::optional<std::string>();
    };
    std::function<std::expected<void, platform::SysError>(std::uint32_t)> terminate =
        [](std::uint32_t) -> std::expected<void, platform::SysError> {
      return std::unexpected(platform::SysError{.message = "not scripted"});
    };
    std::function<bool(std::uint32_t)> alive = [](std::uint32_t) { return false; };
    std::function<void(std::uint32_t, std::optional<std::chrono::milliseconds>)> wait =
        [](std::uint32_t, std::optional<std::chrono::milliseconds>) {};
  };
  Script on;

  bool elevated() const override { return on.elevated(); }
  std::optional<std::string> own_executable_path() const override { return on.own_executable_path(); }
  std::optional<std::string> image_path(std::uint32_t pid) const override { return on.image_path(pid); }
  std::expected<void, platform::SysError> terminate(std::uint32_t pid) const override { return on.terminate(pid); }
  bool alive(std::uint32_t pid) const override { return on.alive(pid); }
  void wait(std::uint32_t pid, std::optional<std::chrono::milliseconds> limit) const override { on.wait(pid, limit); }
};

class RecordingFramework final : public program::FrameworkHost {
 public:
  // Runs on entry's configuration thread.
  std::function<std::expected<program::AppConfig, std::string>()> config = program::default_app_config;
  std::function<void(program::App&, const lib::ExitRequest&)> after_loop = [](program::App&, const lib::ExitRequest&) {
  };
  std::vector<program::Framework> built;

  std::expected<program::AppConfig, std::string> build_config() override { return config(); }
  std::expected<std::shared_ptr<program::App>, std::string> build(const program::Framework& framework) override {
    built.push_back(framework);
    return program::build_framework(framework);
  }
  void on_run_loop_exit(program::App& app, const lib::ExitRequest& exit) override { after_loop(app, exit); }
};

class RecordingInstances final : public program::Instances {
 public:
  // True: an instance runs already and takes this start.
  std::function<bool(std::span<const std::string>)> running = [](std::span<const std::string>) { return false; };
  // True: an instance started after `running` was asked, and takes this start.
  std::function<bool(std::span<const std::string>)> started_meanwhile = [](std::span<const std::string>) {
    return false;
  };
  std::function<void(std::span<const std::string>)> on_relaunch = [](std::span<const std::string>) {};

  bool pass_to_running(std::span<const std::string> args) override { return running(args); }
  bool hand_over(std::span<const std::string> args) override { return started_meanwhile(args); }
  void relaunch(std::span<const std::string> args) override { on_relaunch(args); }
};

}  // namespace fakes
