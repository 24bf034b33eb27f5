/*
 * show and user_notification_state keep their records under one mutex, and the test reads them
 * back as copies through shown and queries. A state given to set_state holds for every later query
 * until it is set again.
 */
#pragma once
// A notifier that keeps every notice shown and answers the user notification state the test sets.
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/notifier.hpp"

namespace fakes {

class RecordingNotifier : public platform::Notifier {
 public:
  struct Notice {
    std::string title;
    std::string body;
    bool operator==(const Notice&) const = default;
  };

  void show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    // Copies the text, since the views need only be valid during the call.
    shown_.push_back({std::string(title), std::string(body)});
  }
  platform::UserNotificationState user_notification_state() const override {
    std::lock_guard lock(mutex_);
    // Counts inside a const method, hence the mutable counter.
    ++queries_;
    return state_;
  }

  void set_state(platform::UserNotificationState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  std::vector<Notice> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  int queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  mutable std::mutex mutex_;
  platform::UserNotificationState state_{platform::kQunsAcceptsNotifications};
  std::vector<Notice> shown_;
  mutable int queries_ = 0;
};

}  // namespace fakes
