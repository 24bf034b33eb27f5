#pragma once
// The three sound effects. The clips are written once into a folder of the user's temporary
// folder and played through the media control interface's string commands on the thread named
// "sound", so no caller ever waits for audio. Whether a sound is wanted (the setting, the quiet
// mode) is the callers' decision.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/guarded.hpp"

namespace platform {
class Mci;
}

namespace lib {
class AppHandle;
class AppHandleCell;
}  // namespace lib

namespace state {

inline constexpr int kSoundSuccess = 0;
inline constexpr int kSoundError = 1;
inline constexpr int kSoundUpdate = 2;
inline constexpr int kSoundCount = 3;

// In the user's temporary folder.
inline constexpr std::string_view kSoundFolder = "q58-sounds";

// "success", "error", "update"; empty for any other identifier.
std::string_view sound_name(int id);
// The clip carried in the program; empty for any other identifier.
std::span<const std::uint8_t> sound_clip(int id);

// The four commands: open "<file>" type mpegvideo alias gsnd_<name>; stop gsnd_<name>;
// seek gsnd_<name> to start; play gsnd_<name>.
std::string mci_open_command(const std::filesystem::path& file, int id);
std::string mci_stop_command(int id);
std::string mci_rewind_command(int id);
std::string mci_play_command(int id);
// Sends one command; answers its error code (0: success).
std::uint32_t mci_command(platform::Mci& mci, std::string_view command);

// An unbounded first-in-first-out queue of sound identifiers; sending never blocks.
class SoundQueue {
 public:
  // False once the queue is closed.
  bool send(int id);
  // The next identifier, waiting without a time limit; none once the queue is closed and empty.
  std::optional<int> receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> queued_;
  bool closed_ = false;
};

// The sound thread's body: prepares the folder, the clips and the devices, then serves the queue
// until it closes. Any failure while preparing ends it (every later request is lost).
void sound_loop(platform::Mci& mci, const std::optional<std::filesystem::path>& temp_dir, SoundQueue& queue);

// The sound thread and the sending side of its queue. The program registers one with the
// application handle; the thread starts with the first request.
class SoundPlayer {
 public:
  // `temp_dir`: the user's own temporary folder; none silences every sound.
  SoundPlayer(std::shared_ptr<platform::Mci> mci, std::optional<std::filesystem::path> temp_dir);
  // Closes the queue and waits for the thread, which ends once it has served what was queued.
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Queues sound `id`; never waits for audio and never fails visibly.
  void play(int id);

 private:
  void start_sound_thread();

  std::shared_ptr<platform::Mci> mci_;
  std::optional<std::filesystem::path> temp_dir_;
  std::once_flag started_;
  // Empty when the thread could not be started: sounds stay silent.
  guarded::Guarded<std::shared_ptr<SoundQueue>> sender_;
  std::thread thread_;
};

// Queues sound `id` (0 success, 1 error, 2 update; anything else plays nothing) on the handle's
// managed SoundPlayer; never waits. Nothing happens while the cell is empty or without a player.
void play_sound_effect(int id);
void play_sound_effect(const lib::AppHandleCell& cell, int id);
void play_sound_effect(const lib::AppHandle& app, int id);

}  // namespace state
