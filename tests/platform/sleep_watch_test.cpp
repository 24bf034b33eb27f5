/*
 * Runs watch_resume against a private message bus, where one connection plays logind and another
 * is a stranger. The test first repeats a signal until the watch is known to be listening, then
 * sends signals that must not count, followed by one that must. It skips itself when no bus daemon
 * can be started.
 */
#include "platform/sleep_watch.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A private message bus for the test, ended with it.
class PrivateBus {
 public:
  // Each early return leaves address_ empty, which the test takes as its cue to skip. The daemon
  // prints the address first and the process id second, so the two reads must keep that order.
  // With --fork it moves to the background, so closing the pipe doesn't wait for the bus to end.
  PrivateBus() {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return;
    FILE* out = ::popen("/usr/bin/dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[512];
    if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    ::pclose(out);
  }
  ~PrivateBus() {
    // The check matters: kill with process id 0 would signal the test's own process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int pid_ = 0;
};

// The message bus flag makes the connection register with the daemon and receive a unique name,
// without which it couldn't request a name. The result is null on failure; otherwise the caller
// must unref it.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

void own_logind_name(GDBusConnection* bus) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // ASSERT leaves only this helper, not the test that called it.
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

void prepare_for_sleep(GDBusConnection* bus, bool going_to_sleep) {
  g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", going_to_sleep), nullptr);
  // Emitting only queues the signal. Flushing pushes it out before the next one, which may go
  // through a different connection.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Polls for up to 250 * 20 ms = 5 s and reads the count once more at the end, so a signal that
// arrives during the last pause still counts.
bool wait_for(const std::atomic<int>& count, int wanted) {
  for (int i = 0; i < 250 && count.load() < wanted; ++i) std::this_thread::sleep_for(20ms);
  return count.load() >= wanted;
}

TEST(SleepWatch, OnlyLogindsEndOfSleepCounts) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  GDBusConnection* logind = connect(bus.address());
  GDBusConnection* other = connect(bus.address());
  ASSERT_TRUE(logind && other);
  own_logind_name(logind);

  // Atomic because the callback runs on another thread: the test only sleeps and never runs a main
  // loop itself.
  std::atomic<int> resumes{0};
  ASSERT_TRUE(platform::watch_resume([&resumes] { ++resumes; }, bus.address()));
  // The subscription reaches the bus on its own time: repeat until the first one arrives.
  for (int i = 0; i < 50 && resumes.load() == 0; ++i) {
    prepare_for_sleep(logind, false);
    wait_for(resumes, 1);
  }
  ASSERT_GE(resumes.load(), 1);
  // Repeated signals from the loop may still be on their way. The pause lets them land before the
  // baseline is taken, or they would count against the check below.
  std::this_thread::sleep_for(100ms);
  const int before = resumes.load();

  // Going to sleep, and an end of sleep from anyone else, count nothing; logind's own marker
  // arrives after them and counts once.
  prepare_for_sleep(logind, true);
  prepare_for_sleep(other, false);
  prepare_for_sleep(logind, true);
  prepare_for_sleep(logind, false);
  ASSERT_TRUE(wait_for(resumes, before + 1));
  // wait_for returns as soon as the count is reached, so this pause gives a wrongly counted extra
  // signal time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(resumes.load(), before + 1);
  g_object_unref(other);
  g_object_unref(logind);
}

TEST(SleepWatch, NoBusStartsNothing) {
  EXPECT_FALSE(platform::watch_resume([] {}, "unix:path=/nonexistent/q58-bus"));
}

}  // namespace
