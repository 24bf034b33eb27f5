#pragma once
// A lock a task waits for without holding a thread: waiters queue and are resumed one at a time,
// in the order they came, on their own executors.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace runtime {

class AsyncLock {
 public:
  // Held while alive; releasing hands the lock to the next waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock.
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free now; an empty guard otherwise.
  Guard try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool held_ = false;
  // Each resumes its waiter on the waiter's own executor.
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace runtime
