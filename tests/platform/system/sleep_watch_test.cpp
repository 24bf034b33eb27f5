#include "platform/system/sleep_watch.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/eventually.hpp"
#include "support/private_bus.hpp"

namespace {

using namespace std::chrono_literals;

using test_support::connect_bus;
using test_support::own_logind_name;
using test_support::PrivateBus;

void prepare_for_sleep(GDBusConnection* bus, bool going_to_sleep) {
  test_support::emit_logind_signal(bus, "PrepareForSleep", going_to_sleep);
}

TEST(SleepWatch, OnlyLogindsEndOfSleepCounts) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  GDBusConnection* logind = connect_bus(bus.address());
  GDBusConnection* other = connect_bus(bus.address());
  ASSERT_TRUE(logind && other);
  own_logind_name(logind);

  std::atomic<int> resumes{0};
  // Once the watch has started, every signal sent after it is delivered, in the order sent.
  ASSERT_TRUE(platform::watch_resume([&resumes] { ++resumes; }, bus.address()));

  // Going to sleep, and an end of sleep from anyone else, count nothing; logind's own marker
  // arrives after them and counts once.
  prepare_for_sleep(logind, true);
  prepare_for_sleep(other, false);
  prepare_for_sleep(logind, true);
  prepare_for_sleep(logind, false);
  ASSERT_TRUE(test_support::eventually([&] { return resumes.load() >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(resumes.load(), 1);
  g_object_unref(other);
  g_object_unref(logind);
}

TEST(SleepWatch, NoBusStartsNothing) {
  EXPECT_FALSE(platform::watch_resume([] {}, "unix:path=/nonexistent/q58-bus"));
}

}  // namespace
