#include "desktop/state/sounds.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "desktop/state/lib.hpp"
#include "platform/shell/mci.hpp"

namespace state {

namespace {

// Our clips: silent MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, mono, no CRC), each 417
// bytes, with zero side information so a decoder reads no audio data; the ancillary bytes carry
// a mark of the clip, so the three differ.
constexpr std::size_t kFrameBytes = 417;

template <std::size_t Frames>
constexpr std::array<std::uint8_t, Frames * kFrameBytes> silent_clip(std::uint8_t mark) {
  std::array<std::uint8_t, Frames * kFrameBytes> clip{};
  for (std::size_t f = 0; f < Frames; ++f) {
    const std::size_t at = f * kFrameBytes;
    clip[at] = 0xFF;
    clip[at + 1] = 0xFB;
    clip[at + 2] = 0x90;
    clip[at + 3] = 0xC0;
    // 4 header bytes and 17 bytes of side information, then ancillary data.
    for (std::size_t i = at + 4 + 17; i < at + kFrameBytes; ++i) clip[i] = mark;
  }
  return clip;
}

constexpr auto kSuccessClip = silent_clip<8>(0x51);
constexpr auto kErrorClip = silent_clip<10>(0x45);
constexpr auto kUpdateClip = silent_clip<12>(0x55);

constexpr std::array<std::string_view, kSoundCount> kNames = {"success", "error", "update"};

bool known(int id) { return id >= 0 && id < kSoundCount; }

std::string alias(int id) { return "gsnd_" + std::string(sound_name(id)); }

std::filesystem::path clip_path(const std::filesystem::path& folder, int id) {
  return folder / (std::string(sound_name(id)) + ".mp3");
}

// Leaves a clip of the stored length alone, whatever it holds: normal starts write nothing.
bool prepare_clip(const std::filesystem::path& path, std::span<const std::uint8_t> clip) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size == clip.size()) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size()));
  out.close();
  return !out.fail();
}

}  // namespace

std::string_view sound_name(int id) { return known(id) ? kNames[static_cast<std::size_t>(id)] : std::string_view(); }

std::span<const std::uint8_t> sound_clip(int id) {
  switch (id) {
    case kSoundSuccess: return kSuccessClip;
    case kSoundError: return kErrorClip;
    case kSoundUpdate: return kUpdateClip;
    default: return {};
  }
}

std::string mci_open_command(const std::filesystem::path& file, int id) {
  return "open \"" + file.string() + "\" type mpegvideo alias " + alias(id);
}
std::string mci_stop_command(int id) { return "stop gsnd_" + std::string(sound_name(id)); }
std::string mci_rewind_command(int id) { return "seek " + alias(id) + " to start"; }
std::string mci_play_command(int id) { return "play " + alias(id); }

std::uint32_t mci_command(platform::Mci& mci, std::string_view command) { return mci.send_string(command); }

bool SoundQueue::send(int id) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queued_.push_back(id);
  }
  ready_.notify_one();
  return true;
}

std::optional<int> SoundQueue::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !queued_.empty(); });
  if (queued_.empty()) return std::nullopt;
  const int id = queued_.front();
  queued_.pop_front();
  return id;
}

void SoundQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void sound_loop(platform::Mci& mci, const std::optional<std::filesystem::path>& temp_dir, SoundQueue& queue) {
  if (!temp_dir) return;
  const auto folder = *temp_dir / kSoundFolder;
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec)) {
    // Ours alone, like the folder it lives in.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  } else if (ec) {
    return;
  }
  for (int id = 0; id < kSoundCount; ++id)
    if (!prepare_clip(clip_path(folder, id), sound_clip(id))) return;

  std::vector<int> opened;
  for (int id = 0; id < kSoundCount; ++id)
    if (mci_command(mci, mci_open_command(clip_path(folder, id), id)) == 0) opened.push_back(id);

  // Each request silences whatever plays and starts its sound from the beginning; play returns at
  // once, so a burst plays each sound only until the next one arrives.
  while (const auto id = queue.receive()) {
    if (std::find(opened.begin(), opened.end(), *id) == opened.end()) continue;
    for (int other : opened) (void)mci_command(mci, mci_stop_command(other));
    (void)mci_command(mci, mci_rewind_command(*id));
    (void)mci_command(mci, mci_play_command(*id));
  }
  // The devices stay open until the process ends.
}

SoundPlayer::SoundPlayer(std::shared_ptr<platform::Mci> mci, std::optional<std::filesystem::path> temp_dir)
    : mci_(std::move(mci)), temp_dir_(std::move(temp_dir)) {}

SoundPlayer::~SoundPlayer() {
  {
    auto sender = sender_.lock();
    if (*sender) (*sender)->close();
  }
  if (thread_.joinable()) thread_.join();
}

void SoundPlayer::start_sound_thread() {
  auto queue = std::make_shared<SoundQueue>();
  try {
    thread_ = std::thread([mci = mci_, temp_dir = temp_dir_, queue] {
      if (mci) sound_loop(*mci, temp_dir, *queue);
      // Later requests fail to send instead of piling up.
      queue->close();
    });
  } catch (const std::system_error&) {
    // Sounds stay silent until the player goes.
    return;
  }
  (void)pthread_setname_np(thread_.native_handle(), "sound");
  *sender_.lock() = std::move(queue);
}

void SoundPlayer::play(int id) {
  std::call_once(started_, [this] { start_sound_thread(); });
  std::shared_ptr<SoundQueue> sender;
  {
    auto slot = sender_.lock();
    if (slot.poisoned()) return;
    sender = *slot;
  }
  // A queue closed by a thread that has ended drops the request.
  if (sender) (void)sender->send(id);
}

void play_sound_effect(int id) { play_sound_effect(lib::app_handle(), id); }

void play_sound_effect(const lib::AppHandleCell& cell, int id) {
  if (const auto app = cell.get()) play_sound_effect(*app, id);
}

void play_sound_effect(const lib::AppHandle& app, int id) {
  if (const auto player = app.managed<SoundPlayer>()) player->play(id);
}

}  // namespace state
