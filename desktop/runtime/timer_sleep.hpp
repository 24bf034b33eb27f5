#pragma once
// The program's own wait: a steady timer. Tasks that take a sleep from their caller (so tests
// can drive a clock) fall back to it when none was given.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace runtime {

// Waits `delay` on a steady timer of the awaiting task's executor.
boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay);

}  // namespace runtime
