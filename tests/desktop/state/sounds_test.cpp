#include "desktop/state/sounds.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fakes/recording_app_handle.hpp"
#include "platform/shell/mci.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, so the result can be compared with the clip data.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Views the clip's bytes as a string, so that it compares directly with the content of a file.
std::string clip_text(int id) {
  const auto clip = state::sound_clip(id);
  return {reinterpret_cast<const char*>(clip.data()), clip.size()};
}

// Plays `ids` on a player of its own; the player's end waits until the thread has served them.
std::vector<std::string> play(const std::shared_ptr<platform::Mci>& mci, const std::optional<fs::path>& temp,
                              std::initializer_list<int> ids) {
  {
    state::SoundPlayer player(mci, temp);
    for (int id : ids) player.play(id);
  }
  // For any other device layer the cast gives null and the list is empty; such a caller has to
  // read the commands from its own object.
  const auto stand_in = std::dynamic_pointer_cast<platform::StandInMci>(mci);
  return stand_in ? stand_in->commands() : std::vector<std::string>{};
}

// The devices are opened in the order of the sound identifiers, with the path in quotes so that a
// folder name with spaces stays one argument.
std::vector<std::string> opens(const fs::path& folder) {
  return {"open \"" + (folder / "success.mp3").string() + "\" type mpegvideo alias gsnd_success",
          "open \"" + (folder / "error.mp3").string() + "\" type mpegvideo alias gsnd_error",
          "open \"" + (folder / "update.mp3").string() + "\" type mpegvideo alias gsnd_update"};
}

// One request makes five commands: three stops, a seek and a play. Without the seek a sound
// stopped halfway would continue from there and not from its start.
std::vector<std::string> served(std::string_view name) {
  return {"stop gsnd_success", "stop gsnd_error", "stop gsnd_update", "seek gsnd_" + std::string(name) + " to start",
          "play gsnd_" + std::string(name)};
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The opens happen once, whatever the number of requests: "success then error" gives 3 + 5 + 5 =
// 13 commands. Unknown identifiers add none, so {-1, 0, 255} gives 3 + 5 = 8, and {3} still opens
// the devices but plays nothing.
TEST(Sounds, OpensTheThreeDevicesThenStopsAllBeforeEachRequest) {
  struct Case {
    std::string_view name;
    std::initializer_list<int> requests;
    std::vector<std::string> after_opens;
    std::string heard_last;
  };
  const Case cases[] = {
      {"error", {state::kSoundError}, served("error"), "gsnd_error"},
      // Back to back: the first is stopped by the second, which plays from its start.
      {"success then error", {0, 1}, joined({served("success"), served("error")}), "gsnd_error"},
      {"the same sound again restarts it", {2, 2}, joined({served("update"), served("update")}), "gsnd_update"},
      {"identifier 3 does nothing", {3}, {}, ""},
      {"negative and large identifiers do nothing", {-1, 0, 255}, served("success"), "gsnd_success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir temp;
    auto mci = std::make_shared<platform::StandInMci>();
    const auto commands = play(mci, temp.path(), c.requests);
    EXPECT_EQ(commands, joined({opens(temp / "q58-sounds"), c.after_opens}));
    EXPECT_EQ(mci->playing(), c.heard_last);
  }
}

// A request for one sound is enough to write all the clips.
TEST(Sounds, WritesTheClipsIntoAPrivateFolder) {
  test_support::TempDir temp;
  play(std::make_shared<platform::StandInMci>(), temp.path(), {0});
  const auto folder = temp / "q58-sounds";
  // The mask drops the special bits, such as set-group-ID inherited from a parent folder, and
  // leaves the ordinary access bits: full access for the owner and none for others.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  for (int id = 0; id < state::kSoundCount; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read_file(folder / (std::string(state::sound_name(id)) + ".mp3")), clip_text(id));
  }
}

// Only the length decides whether a stored clip is kept; its content is not compared. Sound 1 is
// requested, yet all three files are checked, because preparing the folder covers every clip.
TEST(Sounds, RewritesOnlyClipsOfAnotherLength) {
  test_support::TempDir temp;
  const auto folder = temp / "q58-sounds";
  fs::create_directories(folder);
  // The stored length, other content: left alone.
  const std::string same_length(state::sound_clip(0).size(), 'x');
  std::ofstream(folder / "success.mp3", std::ios::binary) << same_length;
  // Short: rewritten.
  std::ofstream(folder / "error.mp3", std::ios::binary) << "short";
  // Another clip's length is not this clip's length: rewritten.
  ASSERT_NE(state::sound_clip(0).size(), state::sound_clip(2).size());
  // This file is a mismatch only because the two lengths were just asserted to differ; with equal
  // lengths it would be left in place.
  std::ofstream(folder / "update.mp3", std::ios::binary) << std::string(state::sound_clip(0).size(), 'y');

  const auto commands = play(std::make_shared<platform::StandInMci>(), temp.path(), {1});
  EXPECT_EQ(read_file(folder / "success.mp3"), same_length);
  EXPECT_EQ(read_file(folder / "error.mp3"), clip_text(1));
  EXPECT_EQ(read_file(folder / "update.mp3"), clip_text(2));
  EXPECT_EQ(commands, joined({opens(folder), served("error")}));
}

// Preparation is all or nothing: in the last case only the update clip is blocked, yet the other
// two sounds stay silent as well and no device is opened.
TEST(Sounds, NothingPlaysWhenTheFolderOrAClipCannotBeMade) {
  test_support::TempDir temp;
  // A regular file used as the parent makes creating the folder fail whatever rights the user has.
  std::ofstream(temp / "a-file") << "x";
  const fs::path blocked_clip_root = temp / "blocked";
  // A folder where a clip should be: it cannot be written.
  fs::create_directories(blocked_clip_root / "q58-sounds" / "update.mp3");

  struct Case {
    std::string_view name;
    std::optional<fs::path> temp;
  };
  const Case cases[] = {
      {"no temporary folder", std::nullopt},
      {"the folder's parent is a file", temp / "a-file"},
      {"a clip cannot be written", blocked_clip_root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mci = std::make_shared<platform::StandInMci>();
    EXPECT_EQ(play(mci, c.temp, {0, 1, 2}), std::vector<std::string>{});
  }
}

// Fails to open one device.
class OneDeviceFails : public platform::Mci {
 public:
  std::uint32_t send_string(std::string_view command) override {
    if (command.starts_with("open ") && command.ends_with("alias gsnd_error")) {
      inner.send_string(command);
      return platform::kMciErrFileNotFound;
    }
    return inner.send_string(command);
  }
  platform::StandInMci inner;
};

// Request 1 names the failed device and sends nothing, not even stops for the others. Request 2
// then stops only the two devices that opened.
TEST(Sounds, ADeviceThatFailedToOpenIsSilentAndNeverStopped) {
  test_support::TempDir temp;
  auto mci = std::make_shared<OneDeviceFails>();
  play(mci, temp.path(), {1, 2});
  EXPECT_EQ(mci->inner.commands(),
            joined({opens(temp / "q58-sounds"),
                    {"stop gsnd_success", "stop gsnd_update", "seek gsnd_update to start", "play gsnd_update"}}));
}

// On Linux each thread of the process has a folder here, and its comm file holds the thread's
// name.
std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  return count;
}

// Creating a player costs no thread until something is played, and two requests share a single
// thread.
TEST(Sounds, TheThreadNamedSoundStartsWithTheFirstRequest) {
  test_support::TempDir temp;
  {
    state::SoundPlayer player(std::make_shared<platform::StandInMci>(), temp.path());
    EXPECT_EQ(threads_named("sound"), 0u);
    player.play(0);
    player.play(1);
    EXPECT_EQ(threads_named("sound"), 1u);
  }
  // Ending the player waits for its thread, so the name is gone as soon as the scope is left.
  EXPECT_EQ(threads_named("sound"), 0u);
}

TEST(Sounds, ClipsAreShortMpegAudioOfTheirOwn) {
  for (int id = 0; id < state::kSoundCount; ++id) {
    SCOPED_TRACE(id);
    const auto clip = state::sound_clip(id);
    // Guards the reads of the first bytes below; an empty clip ends the test here.
    ASSERT_GE(clip.size(), 4u);
    EXPECT_LT(clip.size(), 64u * 1024);
    // MPEG-1 Layer III frame sync.
    EXPECT_EQ(clip[0], 0xFF);
    // The upper three bits complete the eleven sync bits; the rest say MPEG-1, Layer III and no
    // checksum.
    EXPECT_EQ(clip[1], 0xFB);
  }
  EXPECT_NE(clip_text(0), clip_text(1));
  EXPECT_NE(clip_text(1), clip_text(2));
  // 3 is the first identifier past the valid range and gives an empty clip and an empty name
  // instead of a failure.
  EXPECT_TRUE(state::sound_clip(3).empty());
  EXPECT_EQ(state::sound_name(3), "");
}

TEST(Sounds, PlayedThroughTheHandlesPlayer) {
  test_support::TempDir temp;
  auto mci = std::make_shared<platform::StandInMci>();
  {
    // The handle and the cell own the player between them. Leaving this block releases both, which
    // ends the player and completes the command list, while the device layer declared outside
    // stays readable.
    auto handle = std::make_shared<fakes::RecordingAppHandle>();
    handle->manage(std::make_shared<state::SoundPlayer>(mci, temp.path()));
    lib::AppHandleCell cell;
    cell.set(handle);
    state::play_sound_effect(cell, state::kSoundUpdate);
    state::play_sound_effect(*handle, state::kSoundSuccess);
  }
  EXPECT_EQ(mci->commands(), joined({opens(temp / "q58-sounds"), served("update"), served("success")}));

  // Before set-up, or without a player: nothing, and no failure.
  lib::AppHandleCell empty;
  state::play_sound_effect(empty, 0);
  fakes::RecordingAppHandle bare;
  state::play_sound_effect(bare, 0);
}

}  // namespace
