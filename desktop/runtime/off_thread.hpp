#pragma once
// Work awaited from a task elsewhere: a blocking call (curl) on the given pool, which the runtime
// joins, so no call outlives it; a task group's owner on a strand of its own. The awaiting task
// resumes on its own executor with the value. Neither is interrupted by the awaiting task's
// cancellation: the work is bounded by its own deadlines; off_thread_stoppable hands the call a
// stop token that the awaiting task's cancellation requests.
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/runtime/rendezvous.hpp"

namespace runtime {

// Starts the call on the pool at once and answers where its value will arrive, so several calls
// can run side by side before any is awaited. Fails at once without a pool: a thread of the
// call's own would outlive its owner.
template <class R>
std::shared_ptr<runtime::Rendezvous<R>> start_off_thread(const boost::asio::any_io_executor& pool,
                                                         std::function<R()> call) {
  if (!pool) throw std::invalid_argument("off_thread: no pool");
  auto done = std::make_shared<runtime::Rendezvous<R>>();
  boost::asio::post(pool, [done, call = std::move(call)] { done->complete(call()); });
  return done;
}

template <class R>
boost::asio::awaitable<R> off_thread(boost::asio::any_io_executor pool, std::function<R()> call) {
  auto done = start_off_thread<R>(pool, std::move(call));
  auto waiting = done->wait();
  co_return co_await std::move(waiting);
}

// The same for a call that ends early once its stop token is requested: cancelling the awaiting
// task requests it, and the task resumes when the call has ended, so nothing runs on unobserved.
template <class R>
boost::asio::awaitable<R> off_thread_stoppable(boost::asio::any_io_executor pool,
                                               std::function<R(std::stop_token)> call) {
  if (!pool) throw std::invalid_argument("off_thread: no pool");
  auto done = std::make_shared<runtime::Rendezvous<R>>();
  std::stop_source stop;
  auto job = [done, call = std::move(call), token = stop.get_token()] { done->complete(call(token)); };
  boost::asio::post(pool, std::move(job));
  auto waiting = done->wait([stop]() mutable { stop.request_stop(); });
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
