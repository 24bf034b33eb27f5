/*
 * Plays an event's sound after two silent gates, the sound setting and then the hold on notices;
 * either one skips it.
 */
#include "desktop/engine/engine_sound.hpp"

#include "desktop/state/app_state.hpp"
#include "desktop/state/lib.hpp"
#include "desktop/state/notify.hpp"
#include "desktop/state/sounds.hpp"

namespace engine {

void play_event_sound(const lib::AppHandle& app, state::AppState& state, int kind) {
  if (!state::settings_snapshot(state).soundEffects) return;
  if (state::notifications_held_back(app)) return;
  state::play_sound_effect(app, kind);
}

}  // namespace engine
