/*
 * Draws the mark by sampling: app_icon maps points of each pixel onto a 64-unit square, asks the
 * shape tests which colour lies there and averages the answers into RGBA bytes, row by row from
 * the top. The shapes are therefore independent of the pixel size, and a change to one shows at
 * every size.
 */
#include "desktop/window/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace window {
namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kAmber{251, 188, 5};
constexpr Rgb kInk{31, 22, 0};
constexpr Rgb kGreen{34, 170, 102};
constexpr Rgb kWhite{255, 255, 255};

// The shapes on a 64-unit square, as the interface's 64-pixel logo has them.
bool in_square(double x, double y) {
  constexpr double lo = 2, hi = 62, r = 8;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  // The nearest point of the inner square from 10 to 54 is the centre to measure from, which
  // rounds just the corners: (2, 32) is 8 from (10, 32) and inside, (2, 2) is about 11.3 from (10,
  // 10) and outside.
  const double cx = std::clamp(x, lo + r, hi - r);
  const double cy = std::clamp(y, lo + r, hi - r);
  return std::hypot(x - cx, y - cy) <= r;
}

bool in_ring(double x, double y) {
  const double d = std::hypot(x - 32, y - 32);
  return d >= 11 && d <= 18;
}

// A stroke from (39, 39) to (47, 47), 6 units wide with round ends.
bool in_tail(double x, double y) {
  // Projects the point onto the stroke: its offset times (8, 8), over the squared length 128,
  // shortens to the sum over 16. Clamping to 0..1 makes the ends round.
  const double t = std::clamp(((x - 39) + (y - 39)) / 16.0, 0.0, 1.0);
  return std::hypot(x - (39 + 8 * t), y - (39 + 8 * t)) <= 3;
}

double badge_distance(double x, double y) { return std::hypot(x - 50, y - 50); }

}  // namespace

platform::TrayPicture app_icon(std::uint32_t size, bool connected) {
  platform::TrayPicture picture{.width = size, .height = size, .rgba = {}};
  picture.rgba.reserve(std::size_t{size} * size * 4);
  const double unit = 64.0 / size;
  constexpr int kSamples = 4;
  for (std::uint32_t py = 0; py < size; ++py) {
    for (std::uint32_t px = 0; px < size; ++px) {
      // Premultiplied sums over a 4 × 4 grid of samples in the pixel.
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // At size 16 a pixel spans 4 units, so its samples lie 1 unit apart, the first at 0.5.
          const double x = (px + (sx + 0.5) / kSamples) * unit;
          const double y = (py + (sy + 0.5) / kSamples) * unit;
          const Rgb* colour = nullptr;
          if (in_square(x, y)) colour = (in_ring(x, y) || in_tail(x, y)) ? &kInk : &kAmber;
          // Tested after the square, so the badge covers it and its white rim, reaching to 63,
          // also colours points beyond the square's edge at 62.
          if (connected) {
            const double d = badge_distance(x, y);
            if (d <= 10)
              colour = &kGreen;
            else if (d <= 13)
              colour = &kWhite;
          }
          if (!colour) continue;
          r += colour->r;
          g += colour->g;
          b += colour->b;
          a += 1;
        }
      }
      // Dividing by the covered samples, not all 16, keeps edge colours from darkening: with 8
      // amber samples red stays 251 and alpha becomes 128. An uncovered pixel gives 0 without
      // dividing by zero.
      const auto channel = [&](double sum) { return static_cast<std::uint8_t>(a > 0 ? std::lround(sum / a) : 0); };
      picture.rgba.push_back(channel(r));
      picture.rgba.push_back(channel(g));
      picture.rgba.push_back(channel(b));
      picture.rgba.push_back(static_cast<std::uint8_t>(std::lround(255.0 * a / (kSamples * kSamples))));
    }
  }
  return picture;
}

std::vector<platform::TrayPicture> app_icon_set() {
  std::vector<platform::TrayPicture> set;
  set.reserve(kAppIconSizes.size());
  for (const std::uint32_t size : kAppIconSizes) set.push_back(app_icon(size));
  return set;
}

}  // namespace window
