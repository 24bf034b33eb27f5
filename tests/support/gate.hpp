#pragma once
// Where work of the code under test waits until the test lets it on. A gate the test never opens
// (it stopped early) lets the work on after the real-time limit and fails the test, so the work
// ends, and the runtime or thread that holds it can be joined.
#include <chrono>
#include <future>
#include <source_location>

#include <gtest/gtest.h>

#include "support/real_limit.hpp"

namespace test_support {

inline void pass_gate(const std::shared_future<void>& opened,
                      std::source_location where = std::source_location::current()) {
  if (opened.wait_for(kRealLimit) != std::future_status::ready)
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "a gate stayed shut for " << kRealLimit.count() << " ms of real time; the held work goes on";
}

}  // namespace test_support
