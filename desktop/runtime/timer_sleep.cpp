/*
 * Suspends the awaiting coroutine on a timer kept in its own frame.
 */
#include "desktop/runtime/timer_sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  // A cancelled wait throws here, so callers can tell it from expiry.
  co_await std::move(waiting);
}

}  // namespace runtime
