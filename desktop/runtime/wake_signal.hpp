#pragma once
// A signal that wakes the tasks waiting on it at the moment it is raised. Nothing is stored: a
// raise while nobody waits is lost, so a waiter only hears of trouble seen during its wait.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/runtime/rendezvous.hpp"

namespace runtime {

class WakeSignal {
 public:
  using Waiter = std::shared_ptr<runtime::Rendezvous<bool>>;

  // Completes every registered waiter with true and forgets them.
  void notify_waiters();
  // Completes every registered waiter with false, as if its own wait had ended, and forgets them:
  // at shutdown, a task parked here would otherwise hold what it owns past the executor's end.
  void release_waiters();
  // Registers a waiter; the caller completes it otherwise (a time-out) and then forgets it.
  std::pair<std::uint64_t, Waiter> listen();
  void forget(std::uint64_t id);
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace runtime
