#include "desktop/state/engine_lock.hpp"

namespace state {

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  Waiter next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The lock passes straight to the waiter; it stays taken meanwhile.
  next();
}

boost::asio::awaitable<EngineLock::Guard> EngineLock::lock_engine() {
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto locking = mutex_.async_lock(boost::asio::use_awaitable);
  co_await std::move(locking);
  co_return Guard(*this);
}

std::optional<EngineLock::Guard> EngineLock::try_lock_engine() {
  if (!mutex_.try_lock()) return std::nullopt;
  return Guard(*this);
}

}  // namespace state
