#include "desktop/runtime/start_time.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StartedAt, IsSetOnceAndNeverBelowZero) {
  // The process's cell: whichever start time came first stays.
  lib::set_started_at(-5);
  EXPECT_FALSE(lib::set_started_at(123));
  ASSERT_TRUE(lib::started_at());
  EXPECT_GE(*lib::started_at(), 0);
}

}  // namespace
