#pragma once
// The three sound effects, played on the thread named "sound".
namespace lib {

inline constexpr int kSoundSuccess = 0;
inline constexpr int kSoundError = 1;
inline constexpr int kSoundUpdate = 2;

// Queues sound `id` (0 success, 1 error, 2 update; anything else plays nothing); never waits.
void play_sound_effect(int id);

}  // namespace lib
