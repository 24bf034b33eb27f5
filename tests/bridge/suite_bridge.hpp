#pragma once
// One in-process test bridge for a whole suite, over a fresh folder: the process's handle cell
// takes only the first bridge of a process, so suites share theirs instead of starting one a test.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/base/exe_names.hpp"
#include "platform/base/machine_options.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace bridge_test {

template <bool kProvider>
class SuiteBridge : public testing::Test {
 protected:
  static void SetUpTestSuite() { start(platform::MachineOptions{}); }
  // `machine`: what the program would be told of the machine on its command line. `engine`: the
  // cores folder holds the engines' stand-in as xray, so that connecting works. `door`: the
  // test's loopback servers for public endpoints. A suite that lays out its folder before the
  // start makes `dir_` itself.
  static void start(const platform::MachineOptions& machine, bool engine = false, bridge::Door door = {}) {
    if (!dir_) dir_ = new test_support::TempDir();
    if (engine) {
      std::filesystem::create_directories(dir_->path() / "cores");
      std::filesystem::copy_file(test_support::fake_engine_path(),
                                 dir_->path() / "cores" / exe_names::exe_file("xray"));
    }
    auto started = bridge::Bridge::start({.data_dir = dir_->path() / "data",
                                          .cores_dir = dir_->path() / "cores",
                                          .platform_root = dir_->path() / "platform",
                                          .ui_root = std::nullopt,
                                          .port = 0,
                                          .provider = kProvider,
                                          .machine = machine,
                                          .door = std::move(door)});
    ASSERT_TRUE(started) << started.error();
    bridge_ = started->release();
  }
  static void TearDownTestSuite() {
    delete std::exchange(bridge_, nullptr);
    delete std::exchange(dir_, nullptr);
  }
  static std::uint16_t port() { return bridge_->port(); }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline bridge::Bridge* bridge_ = nullptr;
};

}  // namespace bridge_test
