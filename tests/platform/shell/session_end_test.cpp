#include "platform/shell/session_end.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/window.hpp"
#include "support/eventually.hpp"
#include "support/private_bus.hpp"

namespace {

using namespace std::chrono_literals;
using Call = std::pair<std::uint32_t, std::uintptr_t>;

class Recorded {
 public:
  platform::SessionEndHook hook() {
    return [this](std::uint32_t message, std::uintptr_t flag) {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(message, flag);
    };
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_for(std::size_t wanted) {
    return test_support::eventually([&] { return calls().size() >= wanted; });
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

void prepare_for_shutdown(GDBusConnection* bus, bool shutting_down) {
  test_support::emit_logind_signal(bus, "PrepareForShutdown", shutting_down);
}

TEST(SessionEnd, LogindsShutdownRaisesTheEndSessionMessage) {
  test_support::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  GDBusConnection* logind = test_support::connect_bus(bus.address());
  GDBusConnection* other = test_support::connect_bus(bus.address());
  ASSERT_TRUE(logind && other);
  test_support::own_logind_name(logind);

  Recorded recorded;
  // Once the watch has started, every signal sent after it is delivered, in the order sent.
  ASSERT_TRUE(platform::watch_session_end(recorded.hook(), bus.address()));

  // Someone else's shutdown and logind's sleep count nothing; logind's shutdown and then its
  // cancellation arrive in order.
  prepare_for_shutdown(other, true);
  test_support::emit_logind_signal(logind, "PrepareForSleep", true);
  prepare_for_shutdown(logind, true);
  prepare_for_shutdown(logind, false);
  ASSERT_TRUE(recorded.wait_for(2));
  // Anything counted wrongly came before the cancellation; the pause is for a fault that would
  // count one twice.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorded.calls(), (std::vector<Call>{{platform::kWmEndSession, 1}, {platform::kWmEndSession, 0}}));
  g_object_unref(other);
  g_object_unref(logind);
}

TEST(SessionEnd, NoBusRegistersNothing) {
  bool called = false;
  EXPECT_FALSE(platform::watch_session_end([&called](std::uint32_t, std::uintptr_t) { called = true; },
                                           "unix:path=/nonexistent/q58-bus"));
  EXPECT_FALSE(called);
}

}  // namespace
