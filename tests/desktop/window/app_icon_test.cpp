/*
 * Checks the drawn application icon by sampling single pixels at points of a 64-unit design
 * square, so one table of points serves all sizes. Another test compares the idle and the
 * connected picture byte by byte in the rows above the badge. The last one checks that the icon
 * set holds the same pictures as separate calls, in the order of the size list.
 */
#include "desktop/window/app_icon.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace {

using Rgba = std::array<int, 4>;

// The pixel under a point of the 64-unit design square.
Rgba at(const platform::TrayPicture& p, double x, double y) {
  // Truncation picks the pixel that contains the point: x 16.5 at size 32 gives 8.25, so column 8.
  // Both coordinates must stay below 64, or the index leaves the row or the buffer.
  const auto px = static_cast<std::size_t>(x / 64.0 * p.width);
  const auto py = static_cast<std::size_t>(y / 64.0 * p.height);
  const std::size_t i = (py * p.width + px) * 4;
  return {p.rgba[i], p.rgba[i + 1], p.rgba[i + 2], p.rgba[i + 3]};
}

constexpr Rgba kAmber{251, 188, 5, 255};
constexpr Rgba kInk{31, 22, 0, 255};
constexpr Rgba kGreen{34, 170, 102, 255};

TEST(AppIcon, EverySizeShowsTheMark) {
  for (const std::uint32_t size : window::kAppIconSizes) {
    SCOPED_TRACE(size);
    const auto icon = window::app_icon(size);
    ASSERT_EQ(icon.width, size);
    ASSERT_EQ(icon.height, size);
    ASSERT_EQ(icon.rgba.size(), std::size_t{size} * size * 4);
    struct Point {
      std::string_view name;
      double x, y;
      Rgba colour;
      std::uint32_t min_size;  // below it the ring (7 units wide) covers no pixel whole
    };
    const Point points[] = {
        {"corner outside the rounded square", 0.5, 0.5, {0, 0, 0, 0}, 0},
        {"square's edge", 8, 32, kAmber, 0},
        {"hole of the ring", 32, 32, kAmber, 0},
        {"tail", 44, 44, kInk, 0},
        {"below the tail", 36, 56, kAmber, 0},
        {"ring's left", 16.5, 32, kInk, 32},
        {"ring's top", 32, 17, kInk, 32},
    };
    for (const Point& p : points) {
      if (size < p.min_size) continue;
      SCOPED_TRACE(p.name);
      EXPECT_EQ(at(icon, p.x, p.y), p.colour);
    }
  }
}

TEST(AppIcon, TheConnectedMarkCarriesAGreenBadgeAndDiffersOnlyThere) {
  const auto idle = window::app_icon(64);
  const auto connected = window::app_icon(64, true);
  EXPECT_EQ(at(connected, 50.5, 50.5), kGreen);
  EXPECT_EQ(at(idle, 50.5, 50.5), kAmber);
  // The ring, far from the badge, is the same in both.
  EXPECT_EQ(at(connected, 16.5, 32), kInk);
  // Only rows 0 to 29 are compared, because the badge around 50.5 lies below them. The assertion
  // ends the test at the first differing byte.
  for (std::uint32_t y = 0; y < 30; ++y)
    for (std::uint32_t x = 0; x < 64; ++x)
      for (int c = 0; c < 4; ++c) {
        const std::size_t i = (y * 64 + x) * 4 + c;
        ASSERT_EQ(idle.rgba[i], connected.rgba[i]) << x << "," << y;
      }
}

TEST(AppIcon, TheSetHoldsEverySizeSmallestFirst) {
  const auto set = window::app_icon_set();
  ASSERT_EQ(set.size(), window::kAppIconSizes.size());
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(set[i].width, window::kAppIconSizes[i]);
    EXPECT_EQ(set[i], window::app_icon(window::kAppIconSizes[i]));
  }
}

}  // namespace
