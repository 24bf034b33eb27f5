#pragma once
// A lock a task waits for without holding a thread: one permit, so waiters queue and are resumed
// one at a time, in the order they came, on their own executors.
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "desktop/runtime/async_permits.hpp"

namespace runtime {

class AsyncLock {
 public:
  // Held while alive; releasing hands the lock to the next waiter.
  class Guard {
   public:
    Guard() = default;
    bool owns_lock() const { return permit_.held(); }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncPermits::Permit permit) : permit_(std::move(permit)) {}
    AsyncPermits::Permit permit_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock.
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free now; an empty guard otherwise.
  Guard try_lock() { return Guard(permits_.try_acquire()); }

 private:
  AsyncPermits permits_{1};
};

}  // namespace runtime
