#pragma once
// A counting semaphore a task waits on without holding a thread: at most `count` permits are out
// at once; waiters queue and are resumed one at a time, in the order they came, on their own
// executors.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace runtime {

class AsyncPermits {
 public:
  // Held while alive; its end hands the permit to the next waiter.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    bool held() const { return owner_ != nullptr; }

   private:
    friend class AsyncPermits;
    explicit Permit(AsyncPermits* owner) : owner_(owner) {}
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }
    AsyncPermits* owner_ = nullptr;
  };

  explicit AsyncPermits(std::size_t count) : free_(count) {}
  AsyncPermits(const AsyncPermits&) = delete;
  AsyncPermits& operator=(const AsyncPermits&) = delete;

  boost::asio::awaitable<Permit> acquire();
  // A permit when one is free now; an empty one otherwise.
  Permit try_acquire();
  std::size_t available() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace runtime
