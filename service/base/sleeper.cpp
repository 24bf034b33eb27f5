#include "service/base/sleeper.hpp"

#include <algorithm>
#include <thread>

namespace svc_base {

bool ClockSleeper::sleep(std::chrono::milliseconds ms) { return wait(ms, nullptr); }

bool ClockSleeper::sleep_unless_raised(std::chrono::milliseconds ms, const std::atomic<bool>& stop) {
  return wait(ms, &stop);
}

bool ClockSleeper::wait(std::chrono::milliseconds ms, const std::atomic<bool>* stop) const {
  const std::int64_t deadline = clock_->monotonic_ms() + ms.count();
  for (;;) {
    if (stop != nullptr && stop->load()) return false;
    const std::int64_t left = deadline - clock_->monotonic_ms();
    if (left <= 0) return true;
    // A manual clock jumps, so look again soon rather than sleeping the whole rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 20)));
  }
}

}  // namespace svc_base
