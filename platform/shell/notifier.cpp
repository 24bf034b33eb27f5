/*
 * One mutex guards the recorded state, so a query on another thread gets a whole copy.
 */
#include "platform/shell/notifier.hpp"

namespace platform {

UserNotificationState RecordedNotificationState::query() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void RecordedNotificationState::set(UserNotificationState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

}  // namespace platform
