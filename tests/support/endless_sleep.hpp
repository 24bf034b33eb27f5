#pragma once
// The sleep behind the limits of code under test, for a test whose work answers at once, however
// slowly a busy machine runs it: the sleep never ends by itself, only when the code's race against
// its limit cancels it because the work answered. Never for a pause the code waits out.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace test_support {

inline boost::asio::awaitable<void> endless_sleep(std::chrono::milliseconds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace test_support
