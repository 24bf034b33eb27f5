#pragma once
// For a real-time wait on work the test cannot end from its own thread (a thread or a task that
// holds references into the test's frame): past the limit the process stops, naming the wait,
// rather than hang for ever or let that work run on into freed memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <source_location>
#include <string_view>
#include <utility>

#include "support/real_limit.hpp"

namespace test_support {

// `came`: whether the wait for `what` ended within the real limit.
inline void stop_unless(bool came, std::string_view what,
                        std::source_location where = std::source_location::current()) {
  if (came) return;
  std::fprintf(stderr,
               "%s:%u: gave up waiting after %lld ms of real time for %.*s; the work still runs: stopping here\n",
               where.file_name(), static_cast<unsigned>(where.line()), static_cast<long long>(kRealLimit.count()),
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

// The future's value, once it comes within the real limit.
template <class T>
T get_within(std::future<T> done, std::source_location where = std::source_location::current()) {
  stop_unless(done.wait_for(kRealLimit) == std::future_status::ready, "an answer", where);
  return done.get();
}

}  // namespace test_support
