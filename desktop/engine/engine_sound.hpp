#pragma once
// The connection's sounds: played only with the sound setting on and notices not held back.
namespace lib {
class AppHandle;
}
namespace state {
struct AppState;
}

namespace engine {

// `kind` 0 success, 1 error, 2 update (the identifiers of lib::play_sound_effect), played by `app`.
void play_event_sound(const lib::AppHandle& app, state::AppState& state, int kind);

}  // namespace engine
