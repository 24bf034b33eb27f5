/*
 * Counts free permits under a mutex and queues the resumption of tasks that find none. A returned
 * permit goes to the front waiter first, and the count rises only when nobody waits, so waiters
 * and free permits never exist together.
 */
#include "desktop/runtime/async_permits.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

namespace {

// Posts instead of calling, so the waiter never runs inside the releasing thread's give_back.
template <class Handler>
void resume(Handler handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
}

}  // namespace

boost::asio::awaitable<AsyncPermits::Permit> AsyncPermits::acquire() {
  auto initiate = [this](auto handler) {
    {
      std::lock_guard lock(mutex_);
      if (free_ == 0) {
        waiters_.push_back([handler = std::move(handler)]() mutable { resume(std::move(handler)); });
        return;
      }
      --free_;
    }
    resume(std::move(handler));
  };
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto acquired =
      boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiate, boost::asio::use_awaitable);
  co_await std::move(acquired);
  // Already counted as taken: either free_ was lowered above, or give_back passed the permit on
  // without raising it.
  co_return Permit(this);
}

AsyncPermits::Permit AsyncPermits::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return Permit();
  --free_;
  return Permit(this);
}

std::size_t AsyncPermits::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

void AsyncPermits::give_back() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The permit passes straight to the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Called after the lock is released, so mutex_ is not held while the waiter's handler is posted.
  next();
}

}  // namespace runtime
