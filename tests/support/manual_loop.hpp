#pragma once
// A fixture base for coroutine code under a manual clock: the io_context runs on the test's thread,
// the sleeps go through a ManualSleeper, and the clock moves only when the test says so.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/clock.hpp"
#include "support/manual_sleeper.hpp"

namespace test_support {

class ManualLoopTest : public ::testing::Test {
 protected:
  // Starts the task; spin_until, run or advance drive it. The value lands in the result once it ends.
  template <class T>
    requires(!std::is_void_v<T>)
  std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      *out = std::move(value);
    });
    return out;
  }

  // The same for a task with no value: the flag turns true once it ends.
  std::shared_ptr<bool> start(boost::asio::awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(io, std::move(task), [done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      *done = true;
    });
    return done;
  }

  // Runs the context (real time, at most 10 s) until `done`.
  template <class Pred>
  void spin_until(Pred done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done()) << "gave up waiting";
  }

  template <class T>
    requires(!std::is_void_v<T>)
  T run(boost::asio::awaitable<T> task) {
    auto out = start(std::move(task));
    spin_until([&] { return out->has_value(); });
    return out->has_value() ? std::move(**out) : T{};
  }

  void run(boost::asio::awaitable<void> task) {
    auto done = start(std::move(task));
    spin_until([&] { return *done; });
  }

  // Waits until something sleeps (a deadline or a retry delay), then moves the clock by `by` in
  // steps of `step` (one step when none is given), running what woke after each.
  void advance(std::chrono::milliseconds by, std::optional<std::chrono::milliseconds> step = std::nullopt) {
    spin_until([&] { return sleeper.sleeping() > 0; });
    sleeper.advance(
        by,
        [&] {
          io.restart();
          io.poll();
        },
        step.value_or(by));
  }

  // First, so they go last: the fixture's sessions and the sleeper's timers are bound to the context.
  boost::asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  ManualSleeper sleeper{clock};
};

}  // namespace test_support
