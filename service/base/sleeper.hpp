#pragma once
// How the service's threads wait: on the injectable clock, so tests move time instead of
// sleeping, and cut short by a flag.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/base/clock.hpp"

namespace svc {

// Waits the given time; false when the wait was cut short.
using SleepFn = std::function<bool(std::chrono::milliseconds)>;

// Waits until `clock`'s monotonic time has moved by the asked time, looking at it and at `stop`
// every few real milliseconds. `stop` (may be null) must outlive the function.
SleepFn clock_sleeper(std::shared_ptr<const platform::Clock> clock, const std::atomic<bool>* stop);

}  // namespace svc
