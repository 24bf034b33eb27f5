#pragma once
// Desktop notices through libnotify (the session's notification service over D-Bus). Plain C++:
// only the source includes the library's headers.
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/notifier.hpp"

namespace platform::gtk {

// The body as the notification service is handed it. A service that reads markup in bodies
// (`markup`: it names "body-markup" among its capabilities) gets every markup character escaped:
// a body carries texts from outside (a location's name), and the notice shows them as they are.
std::string notice_body(std::string_view body, bool markup);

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
