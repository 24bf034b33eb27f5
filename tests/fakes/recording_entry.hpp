#pragma once
// Entry's framework and other instances for tests: the framework is built as build_framework
// builds it, every step recorded, and each answer replaceable by the test.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "desktop/program/entry.hpp"

namespace fakes {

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
  std::function<void(std::span<const std::string>)> on_relaunch = [](std::span<const std::string>) {};

  bool hand_over(std::span<const std::string> args) override { return running(args); }
  void relaunch(std::span<const std::string> args) override { on_relaunch(args); }
};

}  // namespace fakes
