/*
 * Keeps one-shot waiters in a locked map under rising ids: listen adds one, a raise or release
 * empties the map and completes what it held, and forget drops a single entry.
 */
#include "desktop/runtime/wake_signal.hpp"

#include <utility>
#include <vector>

namespace runtime {

namespace {

void complete_all(std::mutex& mutex, std::map<std::uint64_t, WakeSignal::Waiter>& waiters, bool woken) {
  std::map<std::uint64_t, WakeSignal::Waiter> taken;
  {
    std::lock_guard lock(mutex);
    // Emptied under the lock but completed after it, so a resumed task can call listen or forget
    // without deadlock.
    taken.swap(waiters);
  }
  for (auto& [id, waiter] : taken) waiter->complete(woken);
}

}  // namespace

void WakeSignal::notify_waiters() { complete_all(mutex_, waiters_, true); }

void WakeSignal::release_waiters() { complete_all(mutex_, waiters_, false); }

std::pair<std::uint64_t, WakeSignal::Waiter> WakeSignal::listen() {
  auto waiter = std::make_shared<runtime::Rendezvous<bool>>();
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, waiter);
  return {id, std::move(waiter)};
}

void WakeSignal::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Does nothing when a raise has already taken the id.
  waiters_.erase(id);
}

std::size_t WakeSignal::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace runtime
