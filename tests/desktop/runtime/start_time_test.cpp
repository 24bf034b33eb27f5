#include "desktop/runtime/start_time.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StartedAt, IsSetOnceAndNeverBelowZero) {
  runtime::StartTime start;
  EXPECT_FALSE(start.started_at());
  // Whichever start time came first stays.
  EXPECT_TRUE(start.set_started_at(-5));
  EXPECT_FALSE(start.set_started_at(123));
  EXPECT_EQ(start.started_at(), 0);
}

}  // namespace
