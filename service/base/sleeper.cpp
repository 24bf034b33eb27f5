#include "service/base/sleeper.hpp"

#include <algorithm>
#include <thread>

namespace svc {

SleepFn clock_sleeper(std::shared_ptr<const platform::Clock> clock, const std::atomic<bool>* stop) {
  return [clock = std::move(clock), stop](std::chrono::milliseconds ms) {
    const std::int64_t deadline = clock->monotonic_ms() + ms.count();
    for (;;) {
      if (stop != nullptr && stop->load()) return false;
      const std::int64_t left = deadline - clock->monotonic_ms();
      if (left <= 0) return true;
      // A manual clock jumps, so look again soon rather than sleeping the whole rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 20)));
    }
  };
}

}  // namespace svc
