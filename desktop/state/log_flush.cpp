/*
 * Sleeps for one flush interval, then writes the log's buffer if its oldest line is due, over and
 * over; the shared pointer keeps the runtime alive between rounds.
 */
#include "desktop/state/log_flush.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "desktop/state/log_sink.hpp"

namespace state {

runtime::Task<void> flush_log_periodically(std::shared_ptr<RuntimeState> runtime) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(kLogFlushIntervalMs));
    co_await timer.async_wait(boost::asio::use_awaitable);
    flush_log_if_due(*runtime);
  }
}

}  // namespace state
