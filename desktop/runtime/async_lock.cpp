#include "desktop/runtime/async_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

namespace {

template <class Handler>
void resume(Handler handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
}

}  // namespace

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  auto initiate = [this](auto handler) {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        waiters_.push_back([handler = std::move(handler)]() mutable { resume(std::move(handler)); });
        return;
      }
      held_ = true;
    }
    resume(std::move(handler));
  };
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto acquired =
      boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiate, boost::asio::use_awaitable);
  co_await std::move(acquired);
  co_return Guard(this);
}

AsyncLock::Guard AsyncLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

void AsyncLock::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Stays held: ownership passes straight to the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace runtime
