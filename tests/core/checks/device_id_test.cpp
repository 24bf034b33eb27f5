/*
 * Compares device_id::device_id with pinned results for three machine texts, the empty one
 * included.
 */
#include "core/checks/device_id.hpp"

#include <gtest/gtest.h>

namespace {

// Pinned values: a change here changes every device's identifier.
TEST(DeviceId, IsStableAndPinned) {
  struct Case {
    std::string_view name, machine, expected;
  };
  const Case cases[] = {
      {"machine guid", "6f1c2d3e-aaaa-bbbb-cccc-0123456789ab", "5d2a48cf46f5f9964f2b3e6d0b352e79"},
      {"guid unreadable", "no-machine-guid", "a362eef10b7661ae78c7dc7aeb14129a"},
      {"empty", "", "ffe38a9a848f9b3a5632c2657ef7952d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_id::device_id(c.machine), c.expected);
    // Calling twice shows that no time, random value or leftover state enters the result.
    EXPECT_EQ(device_id::device_id(c.machine), device_id::device_id(c.machine));
  }
}

}  // namespace
