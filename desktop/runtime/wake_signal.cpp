#include "desktop/runtime/wake_signal.hpp"

#include <utility>
#include <vector>

namespace runtime {

void WakeSignal::notify_waiters() {
  std::map<std::uint64_t, Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (auto& [id, waiter] : woken) waiter->complete(true);
}

std::pair<std::uint64_t, WakeSignal::Waiter> WakeSignal::listen() {
  auto waiter = std::make_shared<runtime::Rendezvous<bool>>();
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, waiter);
  return {id, std::move(waiter)};
}

void WakeSignal::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiters_.erase(id);
}

std::size_t WakeSignal::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace runtime
