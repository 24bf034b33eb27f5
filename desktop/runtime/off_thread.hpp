#pragma once
// Work awaited from a task elsewhere: a blocking call (curl) on the given pool, or on a thread of
// its own when there is none; a task group's owner on a strand of its own. The awaiting task
// resumes on its own executor with the value. Neither is interrupted by the awaiting task's
// cancellation: the work is bounded by its own deadlines, and callers that need a blocking call
// to stop early hand it a stop token of their own.
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/runtime/rendezvous.hpp"

namespace runtime {

template <class R>
boost::asio::awaitable<R> off_thread(boost::asio::any_io_executor pool, std::function<R()> call) {
  auto done = std::make_shared<runtime::Rendezvous<R>>();
  auto job = [done, call = std::move(call)] { done->complete(call()); };
  if (pool)
    boost::asio::post(pool, std::move(job));
  else
    std::thread(std::move(job)).detach();
  auto waiting = done->wait();
  co_return co_await std::move(waiting);
}

// Runs `task` on a new strand over the awaiting task's executor. Asio's own co_spawn into
// use_awaitable is not used here: when the awaiting task is cancelled from a task group, its
// completion reaches a cancellation slot that is already gone.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> task) {
  using Outcome = std::pair<std::exception_ptr, T>;
  auto done = std::make_shared<runtime::Rendezvous<Outcome>>();
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  boost::asio::co_spawn(strand, std::move(task),
                        [done](std::exception_ptr failure, T value) { done->complete({failure, std::move(value)}); });
  auto waiting = done->wait();
  Outcome outcome = co_await std::move(waiting);
  if (outcome.first) std::rethrow_exception(outcome.first);
  co_return std::move(outcome.second);
}

}  // namespace runtime
