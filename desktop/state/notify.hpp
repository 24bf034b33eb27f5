#pragma once
// Quiet mode and desktop notices: whether automatic notices and sounds must wait (the user's
// game-mode switch while the system reports a full-screen program or a presentation), and a
// notice with the product name as its title. Both reach the program through an application
// handle (the process's cell unless given one) and do nothing before set-up. The notifier is the
// handle's managed platform::Notifier.
#include <string>
#include <string_view>

namespace lib {
class AppHandle;
class AppHandleCell;
}  // namespace lib

namespace state {

// The title of every notice.
inline constexpr std::string_view kNotificationTitle = "Q58 VPN";

// Any thread; no state of its own. False while the cell is empty, before the handle holds the
// state, with `gameMode` off, without a notifier, and when the state query fails; otherwise
// true exactly for the busy, Direct3D full-screen and presentation states.
bool notifications_held_back();
bool notifications_held_back(const lib::AppHandleCell& cell);
bool notifications_held_back(const lib::AppHandle& app);

// Any thread; the body is the caller's. Dropped while the cell is empty or without a notifier;
// failures are ignored.
void show_notification(std::string body);
void show_notification(const lib::AppHandleCell& cell, std::string body);
void show_notification(const lib::AppHandle& app, std::string body);

}  // namespace state
