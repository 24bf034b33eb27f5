#pragma once
// A fixture base for coroutine code under a manual clock: the io_context runs on the test's thread,
// the sleeps go through a ManualSleeper, and the clock moves only when the test says so.
//
// Every task a test starts carries a cancellation signal. A real-time wait that gives up cancels
// them all, lets every sleep end, and runs the context until each task has ended before it throws
// GaveUp: the test stops there with a clear message, and no task is left holding references into
// the test's frame once that frame is gone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/clock.hpp"
#include "support/gave_up.hpp"
#include "support/manual_sleeper.hpp"
#include "support/real_limit.hpp"

namespace test_support {

class ManualLoopTest : public ::testing::Test {
 private:
  struct Started {
    // Shared with the task's completion, so the signal lives as long as the task's slot.
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    std::shared_ptr<bool> ended;
  };
  std::vector<Started> started_;
  bool given_up_ = false;

 protected:
  // A signal keeps its task's cancellation handler, which holds the context's executor: those of
  // the tasks that ended go while the context is still there.
  ~ManualLoopTest() override { started_.clear(); }

  // Starts the task; spin_until, run or advance drive it. The value lands in the result once it ends.
  template <class T>
    requires(!std::is_void_v<T>)
  std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    const Started started = track();
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              started.signal->slot(), [this, out, started](std::exception_ptr e, T value) {
                                *started.ended = true;
                                if (e) {
                                  if (!given_up_) std::rethrow_exception(e);
                                  return;
                                }
                                *out = std::move(value);
                              }));
    return out;
  }

  // The same for a task with no value: the flag turns true once it ends.
  std::shared_ptr<bool> start(boost::asio::awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    const Started started = track();
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(started.signal->slot(),
                                                              [this, done, started](std::exception_ptr e) {
                                                                *started.ended = true;
                                                                if (e) {
                                                                  if (!given_up_) std::rethrow_exception(e);
                                                                  return;
                                                                }
                                                                *done = true;
                                                              }));
    return done;
  }

  // Runs the context until `done`, for at most `limit` of real time; past it, gives up (GaveUp).
  template <class Pred>
  void spin_until(Pred done, std::chrono::milliseconds limit = kRealLimit,
                  std::source_location where = std::source_location::current()) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) give_up(where, limit);
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
  }

  template <class T>
    requires(!std::is_void_v<T>)
  T run(boost::asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
    auto out = start(std::move(task));
    spin_until([&] { return out->has_value(); }, kRealLimit, where);
    return std::move(**out);
  }

  void run(boost::asio::awaitable<void> task, std::source_location where = std::source_location::current()) {
    auto done = start(std::move(task));
    spin_until([&] { return *done; }, kRealLimit, where);
  }

  // Waits until something sleeps (a deadline or a retry delay), then moves the clock by `by` in
  // steps of `step` (one step when none is given), running what woke after each.
  void advance(std::chrono::milliseconds by, std::optional<std::chrono::milliseconds> step = std::nullopt,
               std::source_location where = std::source_location::current()) {
    spin_until([&] { return sleeper.sleeping() > 0; }, kRealLimit, where);
    sleeper.advance(
        by,
        [&] {
          io.restart();
          io.poll();
        },
        step.value_or(by));
  }

  // The tasks started that have not ended yet.
  std::size_t tasks_running() const {
    std::size_t n = 0;
    for (const auto& s : started_) n += *s.ended ? 0 : 1;
    return n;
  }

  // What a fixture must let go of for its tasks to end once a wait has given up: work of its own
  // that waits for the test's say (a clock that moves only when the test allows it).
  virtual void on_give_up() {}

  // First, so they go last: the fixture's sessions and the sleeper's timers are bound to the context.
  boost::asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  ManualSleeper sleeper{clock};

 private:
  Started track() {
    Started s{std::make_shared<boost::asio::cancellation_signal>(), std::make_shared<bool>(false)};
    started_.push_back(s);
    return s;
  }

  [[noreturn]] void give_up(std::source_location where, std::chrono::milliseconds limit) {
    const std::size_t cancelled = cancel_started(where);
    throw GaveUp(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": gave up waiting after " +
                 std::to_string(limit.count()) + " ms of real time; " + std::to_string(cancelled) +
                 " task(s) of the test cancelled and ended");
  }

  // Cancels every task still running, lets every sleep end and runs the context until the tasks
  // have ended. A task that outlasts the real limit even so would outlive the test's frame: the
  // process stops there rather than let it read freed memory.
  std::size_t cancel_started(std::source_location where) {
    given_up_ = true;
    on_give_up();
    sleeper.release();
    const std::size_t cancelled = tasks_running();
    for (const auto& s : started_)
      if (!*s.ended) s.signal->emit(boost::asio::cancellation_type::terminal);
    const auto end = std::chrono::steady_clock::now() + kRealLimit;
    while (tasks_running() > 0 && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    if (tasks_running() > 0) {
      std::fprintf(stderr, "%s:%u: gave up waiting, and %zu cancelled task(s) did not end; stopping here\n",
                   where.file_name(), where.line(), tasks_running());
      std::fflush(stderr);
      std::abort();
    }
    // What a test spawned by itself winds down as far as it can now, its sleeps ended.
    for (int round = 0; round < 1000; ++round) {
      io.restart();
      if (io.poll() == 0) break;
    }
    return cancelled;
  }
};

}  // namespace test_support
