// The ports tests hand their engines: another process on the machine cannot take one this process
// holds, as util-linux's flock (the browser tests' holder) sees the lock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include <fmt/format.h>

#include "support/used_port.hpp"

namespace {

bool another_process_locks(std::uint16_t port) {
  const std::string command =
      fmt::format("flock --nonblock {}/{}.lock true", test_support::quiet_ports::kFolder, port);
  return std::system(command.c_str()) == 0;
}

TEST(QuietPorts, HeldFromAnotherProcessBelowTheEphemeralRangeAndNeverTwice) {
  const auto first = test_support::reserve_quiet_ports(3);
  ASSERT_TRUE(first) << first.error();
  const auto second = test_support::reserve_quiet_ports(3);
  ASSERT_TRUE(second) << second.error();
  std::set<std::uint16_t> all(first->begin(), first->end());
  all.insert(second->begin(), second->end());
  EXPECT_EQ(all.size(), 6u);
  for (const std::uint16_t port : all) {
    SCOPED_TRACE(port);
    EXPECT_GE(port, test_support::quiet_ports::kFirst);
    EXPECT_LT(port, test_support::quiet_ports::range_end());
    EXPECT_FALSE(another_process_locks(port));
  }
}

}  // namespace
