#pragma once
// An engine lock that counts how often it was taken.
#include <atomic>

#include "desktop/lib.hpp"

namespace fakes {

class RecordingEngineLock : public lib::EngineLock {
 public:
  std::atomic<int> taken{0};
  Guard lock_engine() override {
    ++taken;
    return state_.lock();
  }

 private:
  guarded::Guarded<lib::EngineState> state_;
};

}  // namespace fakes
