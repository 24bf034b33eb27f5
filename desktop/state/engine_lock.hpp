#pragma once
// The engine lock: serialises connect, disconnect, reconnect and the kill-switch changes. Its
// holder is a task that keeps it across awaits and may resume on another thread, so it is an
// asynchronous lock: waiting suspends the task instead of blocking a runtime thread.
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/guarded.hpp"
#include "desktop/runtime/hand_back.hpp"
#include "desktop/state/lib.hpp"

namespace state {

// A mutual-exclusion lock for tasks. Waiters are served in arrival order; each is resumed on its
// own executor, never inside the task that unlocks.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once the caller holds the lock.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          Waiter resume = runtime::HandBack(std::move(handler), boost::asio::system_executor());
          std::unique_lock lock(mutex_);
          if (locked_) {
            waiters_.push_back(std::move(resume));
            return;
          }
          locked_ = true;
          lock.unlock();
          resume();
        },
        token);
  }

  // Takes the lock when it is free; never waits.
  bool try_lock();

  // Hands the lock to the next waiter, or frees it.
  void unlock();

 private:
  using Waiter = std::move_only_function<void()>;
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

// The engine state under the engine lock, with the lock's poisoned mark.
class EngineLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), poisoned_(other.poisoned_), mark_(std::move(other.mark_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // The mark is set before the lock is handed on.
      mark_.reset();
      if (owner_) owner_->mutex_.unlock();
    }
    lib::EngineState& operator*() const { return owner_->state_; }
    lib::EngineState* operator->() const { return &owner_->state_; }
    // An earlier holder failed while it held the lock.
    bool poisoned() const { return poisoned_; }

   private:
    friend class EngineLock;
    // Only for a caller that holds the lock: the mark read here is the one the last holder left.
    explicit Guard(EngineLock& owner)
        : owner_(&owner), poisoned_(owner.poisoned_.load()), mark_(std::in_place, owner.poisoned_) {}

    EngineLock* owner_;
    bool poisoned_;
    std::optional<guarded::PoisonOnUnwind> mark_;
  };

  virtual ~EngineLock() = default;
  // Waits for the lock; the guard releases it.
  virtual boost::asio::awaitable<Guard> lock_engine();
  // The lock when nobody holds it, else none at once; never waits.
  std::optional<Guard> try_lock_engine();

 private:
  AsyncMutex mutex_;
  std::atomic<bool> poisoned_{false};
  lib::EngineState state_;
};

// Awaits the engine lock a holder points to (the runtime state's `engine`).
template <class Holder>
  requires requires(Holder& holder) {
    { *holder.engine } -> std::same_as<EngineLock&>;
  }
boost::asio::awaitable<EngineLock::Guard> lock_engine(Holder& holder) {
  auto locking = holder.engine->lock_engine();
  co_return co_await std::move(locking);
}

}  // namespace state
