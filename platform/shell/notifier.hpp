#pragma once
// Desktop notices and the user's notification state. The notice goes to the desktop's
// notification service; the state stands in for the shell's query of whether the user is busy
// (full screen, presentation), which Linux desktops do not offer, so it is recorded state that
// the program or a test sets.
#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>

namespace platform {

// The shell's user notification states.
inline constexpr int kQunsNotPresent = 1;  // screen saver shown or machine locked
inline constexpr int kQunsBusy = 2;        // a full-screen application runs
inline constexpr int kQunsRunningD3dFullScreen = 3;
inline constexpr int kQunsPresentationMode = 4;
inline constexpr int kQunsAcceptsNotifications = 5;
inline constexpr int kQunsQuietTime = 6;
inline constexpr int kQunsApp = 7;  // a store application is in the foreground

// The state (1 to 7), or the query's failure code.
using UserNotificationState = std::expected<int, std::int32_t>;

// The recorded state: accepting notifications until someone sets another answer.
class RecordedNotificationState {
 public:
  UserNotificationState query() const;
  void set(UserNotificationState state);

 private:
  mutable std::mutex mutex_;
  UserNotificationState state_{kQunsAcceptsNotifications};
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows a notice with `title` and `body` and no icon, sound or action; a failure is lost.
  virtual void show(std::string_view title, std::string_view body) = 0;
  // Asked anew at every call; nothing is cached.
  virtual UserNotificationState user_notification_state() const = 0;
};

}  // namespace platform
