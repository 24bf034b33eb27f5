/*
 * Checks what remove_phantom_adapter does with a tunnel adapter left by an earlier connection. A
 * test records a device under the temporary platform root as present or phantom, calls the
 * function, and compares the log, the device record and the time waited. Waiting goes through the
 * fixture's sleep seam, which moves the manual clock, so two seconds pass without a real delay.
 */
#include "service/control/wintun.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/system/devices.hpp"
#include "service/kill_switch_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class LeftoverAdapter : public test_support::KillSwitchService {
 protected:
  LeftoverAdapter() { state_.devices = devices_; }
  // Adding the same id again changes whether it counts as present, which is how a case turns a
  // live adapter into a phantom.
  void add(bool present) { ASSERT_TRUE(platform::add_device(root(), {svc_control::tunnel_instance_id(), present})); }
  bool recorded() { return platform::device_record(root(), svc_control::tunnel_instance_id()).has_value(); }

  std::shared_ptr<platform::FileDeviceManager> devices_ = std::make_shared<platform::FileDeviceManager>(root());
};

TEST_F(LeftoverAdapter, TheIdOfTheTunnelAdapter) {
  EXPECT_EQ(svc_control::tunnel_instance_id(), R"(SWD\Wintun\{E6E96120-0784-CC90-EFF6-A85788B20C59})");
}

TEST_F(LeftoverAdapter, WhatTheRemovalDoesAndSays) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    Strings log;
    bool left;  // the device is still recorded afterwards
    std::int64_t waited_ms;
  };
  // A present adapter is looked at again every 100 ms for up to 2000 ms, which is 20 sleeps.
  // CONFIGRET 23 is kCrRemoveVetoed, the code the fault injects.
  const Case cases[] = {
      {"no device: no line", [] {}, {}, false, 0},
      {"phantom: uninstalled",
       [this] { add(false); },
       {"[service] removed a leftover (phantom) Wintun adapter from a previous connection"},
       false,
       0},
      {"uninstall vetoed",
       [this] {
         add(false);
         devices_->set_faults({.uninstall = platform::kCrRemoveVetoed});
       },
       {"[service] leftover (phantom) Wintun adapter could not be removed: CONFIGRET 23"},
       true,
       0},
      {"present for two seconds: left alone",
       [this] { add(true); },
       {"[service] tunnel adapter is still present before start, left as is"},
       true,
       2000},
      // Its engine goes away during the wait: what it leaves is a phantom.
      {"present, then gone into phantom",
       [this] {
         add(true);
         on_sleep_ = [this] {
           // The sleep is listed before this hook runs, so the device changes during the fifth
           // one: 5 * 100 ms = 500 ms waited.
           if (sleeps_.size() == 5) add(false);
         };
       },
       {"[service] removed a leftover (phantom) Wintun adapter from a previous connection"},
       false,
       500},
      // A present-device lookup that fails counts as not present.
      {"normal lookup refused",
       [this] {
         add(true);
         devices_->set_faults({.locate_normal = platform::kCrAccessDenied});
       },
       {"[service] removed a leftover (phantom) Wintun adapter from a previous connection"},
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the last case left must go before arrange() sets up the next. The removal also has to
    // succeed when no device is recorded, as in the first case.
    ASSERT_TRUE(platform::remove_device(root(), svc_control::tunnel_instance_id()));
    devices_->set_faults({});
    on_sleep_ = nullptr;
    sleeps_.clear();
    state_.events.lines.lock()->clear();
    c.arrange();
    const std::int64_t before = clock_->monotonic_ms();
    svc_control::remove_phantom_adapter(state_);
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(recorded(), c.left);
    EXPECT_EQ(clock_->monotonic_ms() - before, c.waited_ms);
    for (const auto ms : sleeps_) EXPECT_EQ(ms, 100ms);
  }
}

TEST_F(LeftoverAdapter, WithoutTheFacilityNothingHappens) {
  // Only the state's pointer is dropped; recorded() reads the platform root and works without it.
  state_.devices.reset();
  add(false);
  svc_control::remove_phantom_adapter(state_);
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(recorded());
}

}  // namespace
