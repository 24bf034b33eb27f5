#pragma once
// The service's waits in tests: each wait runs the test's step (record it, move a manual clock)
// instead of sleeping; the step's answer is the wait's.
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "service/base/sleeper.hpp"

namespace test_support {

class StepSleeper final : public svc_base::Sleeper {
 public:
  using Step = std::function<bool(std::chrono::milliseconds)>;
  explicit StepSleeper(Step step) : step_(std::move(step)) {}
  bool sleep(std::chrono::milliseconds ms) override { return step_(ms); }
  // The flag is the step's to look at: a test decides itself when a wait is cut short.
  bool sleep_unless_raised(std::chrono::milliseconds ms, const std::atomic<bool>&) override { return step_(ms); }

 private:
  Step step_;
};

}  // namespace test_support
