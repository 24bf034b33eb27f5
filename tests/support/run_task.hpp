#pragma once
// Runs a task to its end on a loop of its own, on the test's thread, and answers its value (or
// throws what it threw). The loop is destroyed only once nothing holds it: a blocking job the task
// handed to a pool (a runtime's, or the test's own) holds the loop's work until its last touch of
// the loop (runtime::HandBack), so the loop runs on until every such job has let go. A loop that
// outlives the pools instead (declared before them) is the other sound shape.
//
// The whole run allows the real limit. Past it the task is cancelled and the loop run on until
// nothing holds it, and the test stops there (GaveUp); when even that does not end, the process
// stops rather than destroy a loop another thread still holds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/gave_up.hpp"
#include "support/real_limit.hpp"

namespace test_support {

namespace detail {

// Runs `io` until nothing holds it, for at most `limit` of real time; true when it got there.
inline bool run_until_free(boost::asio::io_context& io, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!io.stopped()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.run_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace detail

template <class T>
T run_task(boost::asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
  const std::string place = std::string(where.file_name()) + ":" + std::to_string(where.line());
  // First, so it goes last: the signal keeps the task's cancellation handler, which holds an
  // executor of the loop.
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Value> value;
  std::exception_ptr failure;
  bool ended = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                            ended = true;
                            failure = e;
                            if (!e) value = true;
                          }));
  } else {
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T v) {
                            ended = true;
                            failure = e;
                            if (!e) value = std::move(v);
                          }));
  }
  if (!detail::run_until_free(io, kRealLimit)) {
    // This thread is the loop's only one, so the signal may be emitted here between runs.
    cancel.emit(boost::asio::cancellation_type::terminal);
    if (!detail::run_until_free(io, kRealLimit)) {
      std::fprintf(stderr, "%s: the loop was still held a limit after its task was cancelled; stopping here\n",
                   place.c_str());
      std::fflush(stderr);
      std::abort();
    }
    throw GaveUp(place + ": the task and the work it handed out did not end within " +
                 std::to_string(kRealLimit.count()) + " ms of real time; cancelled and ended");
  }
  if (!ended) throw GaveUp(place + ": the loop ran out of work before the task ended");
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace test_support
