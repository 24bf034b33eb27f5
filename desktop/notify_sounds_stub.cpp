// Stand-ins until the notices and the sound player land: nothing is held back, nothing is shown
// and nothing plays.
#include "desktop/notify.hpp"
#include "desktop/sounds.hpp"

namespace lib {

bool notifications_held_back() { return false; }
void show_notification(std::string) {}
void play_sound_effect(int) {}

}  // namespace lib
