#pragma once
// How the service's threads wait: on the injectable clock, so tests move time instead of
// sleeping, and cut short by a flag.
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/base/clock.hpp"

namespace svc_base {

// The waits of the service's loops. The program's is ClockSleeper; tests move a manual clock or
// record the waits.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits the given time; false when the wait was cut short.
  virtual bool sleep(std::chrono::milliseconds ms) = 0;
  // The same wait, also cut short once `stop` is raised; `stop` must outlive the call.
  virtual bool sleep_unless_raised(std::chrono::milliseconds ms, const std::atomic<bool>& stop) = 0;
};

// Waits until `clock`'s monotonic time has moved by the asked time, looking at it (and at the
// flag) every few real milliseconds.
class ClockSleeper final : public Sleeper {
 public:
  explicit ClockSleeper(std::shared_ptr<const platform::Clock> clock) : clock_(std::move(clock)) {}
  bool sleep(std::chrono::milliseconds ms) override;
  bool sleep_unless_raised(std::chrono::milliseconds ms, const std::atomic<bool>& stop) override;

 private:
  bool wait(std::chrono::milliseconds ms, const std::atomic<bool>* stop) const;

  std::shared_ptr<const platform::Clock> clock_;
};

}  // namespace svc_base
