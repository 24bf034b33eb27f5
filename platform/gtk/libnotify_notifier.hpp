#pragma once
// Desktop notices through libnotify (the session's notification service over D-Bus). Plain C++:
// only the source includes the library's headers.
#include <memory>
#include <string_view>

#include "platform/notifier.hpp"

namespace platform::gtk {

class LibnotifyNotifier final : public platform::Notifier {
 public:
  // `state` answers the user notification state; none: a fresh recorded state.
  explicit LibnotifyNotifier(std::shared_ptr<RecordedNotificationState> state = nullptr);
  ~LibnotifyNotifier() override;
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  // Any thread. Without a notification service the notice is lost.
  void show(std::string_view title, std::string_view body) override;
  UserNotificationState user_notification_state() const override;

  RecordedNotificationState& recorded_state() const { return *state_; }

 private:
  std::shared_ptr<RecordedNotificationState> state_;
};

}  // namespace platform::gtk
