/*
 * Reads time as whole milliseconds, either from the system's clocks or from counters that move
 * only by hand. The manual clock guards its counters with one mutex, so one thread can advance it
 * while others read.
 */
#include "platform/base/clock.hpp"

#include <chrono>
#include <ctime>

namespace platform {

namespace {
std::int64_t clock_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // The nanoseconds are cut, not rounded: 2 s and 1,999,999 ns give 2001.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}
}  // namespace

std::int64_t SystemClock::now_ms() const { return clock_ms(CLOCK_REALTIME); }
std::int64_t SystemClock::monotonic_ms() const { return clock_ms(CLOCK_MONOTONIC); }
// CLOCK_BOOTTIME keeps counting through suspend, as the Windows tick count does.
std::int64_t SystemClock::since_boot_ms() const { return clock_ms(CLOCK_BOOTTIME); }

std::int64_t ManualClock::now_ms() const {
  std::lock_guard lock(mutex_);
  return now_;
}
std::int64_t ManualClock::monotonic_ms() const {
  std::lock_guard lock(mutex_);
  return mono_;
}
std::int64_t ManualClock::since_boot_ms() const {
  std::lock_guard lock(mutex_);
  // The uptime at construction plus the time advanced since: 1000 and 500 give 1500.
  return boot_ + mono_;
}
void ManualClock::advance_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  now_ += ms;
  mono_ += ms;
}
void ManualClock::set_now_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  now_ = ms;
}

}  // namespace platform
