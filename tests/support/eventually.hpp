#pragma once
// Waiting on the real clock for what a thread of the code under test does on its own time.
#include <chrono>
#include <thread>

#include "support/real_limit.hpp"

namespace test_support {

// True once `check` holds, looking every 5 ms for up to `limit`. A false answer is the test's
// failure to report; what the thread does meanwhile is the caller's to end before its frame goes.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = kRealLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
