/*
 * Drives StandInMci with command strings and checks the error code of each one, the log of
 * commands and the alias that is playing. An open command ties a file to an alias, and seek, play
 * and stop then refer to that alias, so the order of commands decides the answers. Real files in a
 * temporary folder back the open commands.
 */
#include "platform/shell/mci.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

TEST(StandInMci, AnswersTheFourFormsAndKeepsEveryCommand) {
  test_support::TempDir dir;
  std::ofstream(dir / "a.mp3") << "x";
  // A folder with an .mp3 name shows that open looks for a regular file and isn't satisfied by a
  // path that merely exists.
  std::filesystem::create_directories(dir / "folder.mp3");
  const std::string file = (dir / "a.mp3").string();

  struct Case {
    std::string_view name;
    std::string command;
    std::uint32_t answer;
  };
  // In order: each row sees what the rows above it did.
  const Case cases[] = {
      {"stop before open", "stop gsnd_a", platform::kMciErrInvalidDeviceName},
      {"open a missing file", "open \"" + (dir / "none.mp3").string() + "\" type mpegvideo alias gsnd_none",
       platform::kMciErrFileNotFound},
      {"open a folder", "open \"" + (dir / "folder.mp3").string() + "\" type mpegvideo alias gsnd_dir",
       platform::kMciErrFileNotFound},
      {"open an existing file", "open \"" + file + "\" type mpegvideo alias gsnd_a", 0},
      {"the alias is taken", "open \"" + file + "\" type mpegvideo alias gsnd_a", platform::kMciErrDuplicateAlias},
      {"open without a device type", "open \"" + file + "\" alias gsnd_b", platform::kMciErrUnrecognizedCommand},
      {"open without a closing quote", "open \"" + file + " type mpegvideo alias gsnd_b",
       platform::kMciErrUnrecognizedCommand},
      {"seek", "seek gsnd_a to start", 0},
      {"seek without its end", "seek gsnd_a", platform::kMciErrUnrecognizedCommand},
      {"play", "play gsnd_a", 0},
      {"play an alias never opened", "play gsnd_none", platform::kMciErrInvalidDeviceName},
      {"stop", "stop gsnd_a", 0},
      {"an unknown command", "close gsnd_a", platform::kMciErrUnrecognizedCommand},
  };
  // One instance serves the whole table, since the alias opened in one row is what the later seek,
  // play and stop rows need.
  platform::StandInMci mci;
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mci.send_string(c.command), c.answer);
    // Refused commands go into the expected list too: the log keeps what was sent, whatever the
    // answer was.
    sent.push_back(c.command);
  }
  EXPECT_EQ(mci.commands(), sent);
}

TEST(StandInMci, StopEndsOnlyThePlayingAlias) {
  test_support::TempDir dir;
  std::ofstream(dir / "a.mp3") << "x";
  std::ofstream(dir / "b.mp3") << "x";
  platform::StandInMci mci;
  ASSERT_EQ(mci.send_string("open \"" + (dir / "a.mp3").string() + "\" type mpegvideo alias gsnd_a"), 0u);
  ASSERT_EQ(mci.send_string("open \"" + (dir / "b.mp3").string() + "\" type mpegvideo alias gsnd_b"), 0u);
  // Opening two files starts neither; only play sets the playing alias.
  EXPECT_EQ(mci.playing(), "");
  mci.send_string("play gsnd_a");
  // gsnd_b is open but not playing, so stopping it is a valid command that must leave gsnd_a
  // running.
  mci.send_string("stop gsnd_b");
  EXPECT_EQ(mci.playing(), "gsnd_a");
  mci.send_string("stop gsnd_a");
  EXPECT_EQ(mci.playing(), "");
}

}  // namespace
