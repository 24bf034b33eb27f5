#pragma once
// Awaitable sleeps on a ManualClock: a sleep ends when the test advances the clock past its end,
// and a cancelled sleep ends at once with operation_aborted, as a timer's wait does. One thread:
// the test advances between runs of its io_context.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/stable_sort.hpp"
#include "platform/base/clock.hpp"

namespace test_support {

class ManualSleeper {
 public:
  explicit ManualSleeper(std::shared_ptr<platform::ManualClock> clock) : clock_(std::move(clock)) {}

  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep() {
    return [this](std::chrono::milliseconds delay) { return wait(delay); };
  }

  // Moves the clock in steps of at most `step`, waking each sleep whose end has passed, and runs
  // what woke before the next step.
  template <class Poll>
  void advance(std::chrono::milliseconds by, Poll poll,
               std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    poll();
    while (by > std::chrono::milliseconds::zero()) {
      const auto now = std::min(by, step);
      clock_->advance_ms(now.count());
      by -= now;
      wake();
      poll();
    }
  }

  std::size_t sleeping() const { return waiters_.size(); }
  std::vector<std::chrono::milliseconds> asked() const { return asked_; }

  // From now on every sleep ends at once as cancelled, those under way included: what a test
  // gave up on can then wind down without the clock.
  void release() {
    released_ = true;
    for (auto& w : waiters_) w.timer->cancel();
  }

 private:
  struct Waiter {
    std::int64_t until = 0;
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::shared_ptr<bool> rang;
  };

  boost::asio::awaitable<void> wait(std::chrono::milliseconds delay) {
    asked_.push_back(delay);
    if (released_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    auto rang = std::make_shared<bool>(false);
    waiters_.push_back({clock_->monotonic_ms() + delay.count(), timer, rang});
    boost::system::error_code ec;
    auto waiting = timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(waiting);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.timer == timer; });
    if (!*rang) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  void wake() {
    const std::int64_t now = clock_->monotonic_ms();
    std::vector<Waiter> due;
    for (const auto& w : waiters_)
      if (w.until <= now) due.push_back(w);
    ordering::stable_sort_by(due, &Waiter::until);
    for (auto& w : due) {
      *w.rang = true;
      w.timer->cancel();
    }
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::vector<Waiter> waiters_;
  std::vector<std::chrono::milliseconds> asked_;
  bool released_ = false;
};

}  // namespace test_support
