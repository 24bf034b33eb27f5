#include "desktop/engine/system_proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/child_process.hpp"

namespace {

TEST(ProcessStartTime, StableForOneProcessAndDifferentForAnother) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto first = engine::process_start_time(own);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(engine::process_start_time(own), first);
  test_support::ChildProcess child("/bin/sleep", {"30"});
  ASSERT_NE(child.pid(), 0u);
  const auto theirs = engine::process_start_time(child.pid());
  ASSERT_TRUE(theirs.has_value());
  EXPECT_NE(theirs, first);
  EXPECT_EQ(engine::process_start_time(child.pid()), theirs);
  ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
  child.reap();
  EXPECT_EQ(engine::process_start_time(child.pid()), std::nullopt);
  EXPECT_EQ(engine::process_start_time(0), std::nullopt);
}

}  // namespace
