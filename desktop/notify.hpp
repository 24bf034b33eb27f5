#pragma once
// Quiet mode and desktop notices: whether automatic notices and sounds must wait (the user's
// game-mode switch while the system reports a full-screen program or a presentation), and a
// notice with the product name as its title. Both reach the program through the process's
// application handle and do nothing before set-up.
#include <string>

namespace lib {

// Any thread; no state of its own.
bool notifications_held_back();
// Any thread; the body is the caller's. Failures are ignored.
void show_notification(std::string body);

}  // namespace lib
