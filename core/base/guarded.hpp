#pragma once
// A value behind a lock that remembers failures. When an exception unwinds through a holder of
// the exclusive (or write) lock, the lock is marked poisoned for good: the value may be half
// changed. Later holders still get access and decide for themselves what a poisoned value is
// worth (fall back to defaults, refuse the command), so that no failure stops the program.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace guarded {

// Marks `poisoned` when the holder's scope is left by an exception that was not yet in flight
// when the lock was taken (an exception caught and handled inside the scope does not count).
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>& poisoned)
      : poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : poisoned_(std::exchange(other.poisoned_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (poisoned_ && std::uncaught_exceptions() > exceptions_) poisoned_->store(true);
  }

 private:
  std::atomic<bool>* poisoned_;
  int exceptions_;
};

// Access through a held lock. `poisoned()` tells whether an earlier holder failed.
template <class T, class Lock>
class Access {
 public:
  // `lock` is held already, so the mark read here is the one the last holder left.
  Access(T& value, Lock lock, const std::atomic<bool>& poisoned)
      : value_(&value), lock_(std::move(lock)), poisoned_(poisoned.load()) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  bool poisoned() const { return poisoned_; }

 private:
  T* value_;
  Lock lock_;
  bool poisoned_;
};

// Access that may change the value, so a failure while it is held poisons the lock.
template <class T, class Lock>
class WriteAccess : public Access<T, Lock> {
 public:
  WriteAccess(T& value, Lock lock, std::atomic<bool>& poisoned)
      : Access<T, Lock>(value, std::move(lock), poisoned), mark_(poisoned) {}

 private:
  // A derived member is destroyed before the base, so the mark is set while the lock is held.
  PoisonOnUnwind mark_;
};

// Exclusive flavour: one holder at a time.
template <class T>
class Guarded {
 public:
  using Lock = guarded::WriteAccess<T, std::unique_lock<std::mutex>>;

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Lock lock() { return Lock(value_, std::unique_lock(mutex_), poisoned_); }
  // None while another holder has the lock; never waits. Not for the thread that holds it.
  std::optional<Lock> try_lock() {
    std::unique_lock held(mutex_, std::try_to_lock);
    if (!held) return std::nullopt;
    return std::optional<Lock>(std::in_place, value_, std::move(held), poisoned_);
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// Read-write flavour: many readers or one writer. Only a failing writer poisons; a reader
// cannot have changed the value.
template <class T>
class SharedGuarded {
 public:
  using ReadLock = guarded::Access<const T, std::shared_lock<std::shared_mutex>>;
  using WriteLock = guarded::WriteAccess<T, std::unique_lock<std::shared_mutex>>;

  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  ReadLock read() const { return ReadLock(value_, std::shared_lock(mutex_), poisoned_); }
  WriteLock write() { return WriteLock(value_, std::unique_lock(mutex_), poisoned_); }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace guarded
