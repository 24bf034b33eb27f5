#include "platform/system/address_watch.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// In a network namespace of the test's own, bringing the loopback interface up gives it its
// addresses, which the watcher must report with the interface's index.
TEST(AddressWatch, ReportsAnAddressAddedInItsNamespace) {
  if (!std::filesystem::exists("/usr/sbin/ip")) GTEST_SKIP() << "no ip tool";
  std::atomic<std::uint32_t> seen{0};
  std::atomic<int> outcome{0};  // 1 ran, 2 no namespace allowed here
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      outcome = 2;
      return;
    }
    ASSERT_TRUE(platform::watch_address_changes([&seen](std::uint32_t index) { seen = index; }));
    // The child inherits this thread's namespace.
    ASSERT_EQ(std::system("/usr/sbin/ip link set lo up"), 0);
    outcome = 1;
  }).join();
  if (outcome == 2) GTEST_SKIP() << "no permission to make a network namespace";
  ASSERT_EQ(outcome, 1);
  test_support::eventually([&] { return seen != 0; });
  EXPECT_EQ(seen, 1u);  // lo is the first interface of a fresh namespace
}

}  // namespace
