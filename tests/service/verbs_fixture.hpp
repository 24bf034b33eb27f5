#pragma once
// The verbs on a temporary drive and platform root: the service table and the registry there, an
// executable path the test chooses, a manual clock that the stop wait moves, and recorders for
// the output, the Hyper-V rules, the repairs and the verbs handed over elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/windows_paths.hpp"
#include "platform/system/event_trace.hpp"
#include "service/server/verbs.hpp"
#include "service/step_sleeper.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

inline constexpr std::string_view kServiceExe = R"(C:\Program Files\Q58 VPN\q58-service.exe)";
inline constexpr std::string_view kUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

// A service program stand-in at the installed path: reports running, answers each control, stops
// on STOP, and writes its arguments to "starts" and each control to "controls" beside itself.
inline std::filesystem::path install_script_service(const std::filesystem::path& drive_root) {
  constexpr std::string_view script = R"sh(#!/bin/sh
echo "$*" >> "$(dirname "$0")/starts"
echo '{"t":"status","state":4,"controls":133}' >&3
while read -r line <&3; do
  id=$(echo "$line" | sed 's/.*"id":\([0-9]*\).*/\1/')
  control=$(echo "$line" | sed 's/.*"control":\([0-9]*\).*/\1/')
  echo "$control" >> "$(dirname "$0")/controls"
  echo "{\"t\":\"reply\",\"id\":$id,\"code\":0}" >&3
  if [ "$control" = 1 ]; then
    echo '{"t":"status","state":1}' >&3
    exit 0
  fi
done
)sh";
  const auto exe = *platform::native_path(drive_root, kServiceExe);
  std::ofstream(exe) << script;
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  return exe;
}

class VerbsTest : public ::testing::Test {
 protected:
  VerbsTest()
      : w6432_("ProgramW6432", std::nullopt), files_("ProgramFiles", std::nullopt), data_("ProgramData", std::nullopt) {
    std::filesystem::create_directories(dir_ / "drive/Program Files/Q58 VPN");
    std::filesystem::create_directories(dir_ / "drive/ProgramData");
    // The program's command line points it at the test drive.
    env_.machine.drive_root = drive();
    env_.services = services_;
    env_.registry = std::make_shared<platform::Registry>(dir_ / "registry");
    env_.clock = clock_;
    env_.sleep = std::make_shared<StepSleeper>([this](std::chrono::milliseconds ms) {
      clock_->advance_ms(ms.count());
      ++sleeps_;
      return true;
    });
    env_.tracing = std::make_shared<platform::EventTraceStandIn>(root());
    // The recorders below stand in for the output, the tools and the hand-overs.
    const auto recorders = std::make_shared<Recorders>(*this);
    env_.output = recorders;
    env_.tools = recorders;
    env_.handovers = recorders;
  }

  struct Recorders final : svc_server::VerbOutput, svc_server::VerbTools, svc_server::VerbHandovers {
    explicit Recorders(VerbsTest& test) : t(test) {}
    void out(std::string_view line) override { t.out_.emplace_back(line); }
    void err(std::string_view line) override { t.err_.emplace_back(line); }
    std::expected<std::string, svc_base::ServiceError> exe_path() override {
      if (t.exe_error_) return std::unexpected(svc_base::ServiceError{*t.exe_error_});
      return t.exe_;
    }
    svc_control::HyperVResult hyperv_rules(bool block) override {
      t.hyperv_.push_back(block);
      if (t.hyperv_error_) return std::unexpected(svc_base::ServiceError{*t.hyperv_error_});
      return svc_control::HyperVOutcome::done;
    }
    svc_control::ToolResult run_repair(repair_fix::RepairFix code) override {
      t.repairs_.push_back(code);
      return {};
    }
    std::expected<void, svc_base::ServiceError> run_dispatcher() override {
      if (t.dispatcher_error_) return std::unexpected(svc_base::ServiceError{*t.dispatcher_error_});
      return {};
    }
    std::expected<void, svc_base::ServiceError> console_listen(std::optional<std::string> sid) override {
      t.console_sids_.push_back(std::move(sid));
      return {};
    }
    std::expected<void, svc_base::ServiceError> restore(const svc_server::VerbEnv&, bool elevated) override {
      t.restores_.push_back(elevated);
      return {};
    }
    VerbsTest& t;
  };

  std::filesystem::path root() const { return dir_ / "platform"; }
  std::filesystem::path drive() const { return dir_ / "drive"; }

  TempDir dir_;
  EnvVar w6432_;
  EnvVar files_;
  EnvVar data_;
  std::string exe_{kServiceExe};
  // What exe_path fails with instead of answering exe_.
  std::optional<std::string> exe_error_;
  std::optional<std::string> dispatcher_error_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(1'765'000'000'000, 60'000);
  std::shared_ptr<platform::FileServiceManager> services_ = std::make_shared<platform::FileServiceManager>(root());
  svc_server::VerbEnv env_;
  int sleeps_ = 0;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
  std::vector<bool> hyperv_;
  std::optional<std::string> hyperv_error_;
  std::vector<repair_fix::RepairFix> repairs_;
  std::vector<std::optional<std::string>> console_sids_;
  std::vector<bool> restores_;
};

}  // namespace test_support
