/*
 * Awaits a one-millisecond sleep in a coroutine; run() returns only when no work is left, so the
 * flag shows that the pending timer kept it going and resumed the task.
 */
#include "desktop/runtime/timer_sleep.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

TEST(TimerSleep, TheProgramsWaitIsATimer) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto waiting = runtime::timer_sleep(std::chrono::milliseconds(1));
        co_await std::move(waiting);
        done = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
