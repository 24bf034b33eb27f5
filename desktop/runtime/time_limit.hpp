#pragma once
// A task awaited for at most a given time. The limit is a sleep the caller passes (a steady timer
// in the program, the test clock in tests). A task that overruns is abandoned, not stopped: a
// blocking job inside it finishes on its own and its result is dropped.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/runtime/rendezvous.hpp"

namespace runtime {

using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// The task's value when it ends within `limit`; none when the limit passes first or the task
// ends abnormally. The timer is cancelled once the task has answered.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, Sleep sleep,
                                                boost::asio::awaitable<T> task) {
  auto first = std::make_shared<Rendezvous<std::optional<T>>>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      [first, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        try {
          T value = co_await std::move(task);
          first->complete(std::move(value));
        } catch (...) {
          first->complete(std::nullopt);
        }
      },
      boost::asio::detached);
  // The timer runs on a strand of its own so the cancellation below reaches it from any thread.
  auto strand = boost::asio::make_strand(ex);
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(
      strand,
      [first, limit, sleep = std::move(sleep)]() -> boost::asio::awaitable<void> {
        try {
          auto waiting = sleep(limit);
          co_await std::move(waiting);
          first->complete(std::nullopt);
        } catch (...) {
          // Cancelled: the task answered first.
        }
      },
      boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  auto decided = first->wait();
  std::optional<T> result = co_await std::move(decided);
  boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
  co_return result;
}

}  // namespace runtime
