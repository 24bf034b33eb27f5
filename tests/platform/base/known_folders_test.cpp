/*
 * Checks how the downloads and documents folders are found: first the parser on text handed to it,
 * then the lookups that depend on HOME and the user-dirs.dirs file below it. Both tests run tables
 * of cases in which an empty optional means that no folder is known.
 */
#include "platform/base/known_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace {

using Path = std::optional<std::filesystem::path>;

TEST(KnownFolders, UserDirsLines) {
  const std::filesystem::path home = "/home/u";
  struct Case {
    std::string_view name;
    std::string_view text;
    Path expected;
  } cases[] = {
      {"under HOME", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", home / "Загрузки"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", std::filesystem::path("/data/dl")},
      {"the last line counts", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"", home / "b"},
      // HOME itself is how the file turns a folder off.
      {"HOME itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"a relative value", "XDG_DOWNLOAD_DIR=\"dl\"\n", std::nullopt},
      {"no quotes", "XDG_DOWNLOAD_DIR=$HOME/dl\n", std::nullopt},
      {"another key only", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_DOWNLOAD_DIRS=\"$HOME/x\"\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key has to match whole: XDG_DOWNLOAD_DIRS shares its beginning and still yields nothing.
    // $HOME is replaced by the home argument, so the result does not hang on the real environment.
    EXPECT_EQ(platform::xdg_user_dir(c.text, "XDG_DOWNLOAD_DIR", home), c.expected);
  }
}

TEST(KnownFolders, DownloadsAndDocuments) {
  test_support::TempDir dir;
  const auto home = dir / "home";
  std::filesystem::create_directories(home / ".config");
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
    std::optional<std::string> dirs;  // user-dirs.dirs in HOME/.config
    Path downloads, documents;
  } cases[] = {
      {"the user directories", home.string(), "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n",
       home / "Загрузки", std::filesystem::path("/srv/docs")},
      {"no user directories file", home.string(), std::nullopt, home / "Downloads", home / "Documents"},
      {"no HOME", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // With this variable unset the configuration directory is HOME/.config, where the cases put
  // their file. A value from the user's session would send the lookups elsewhere.
  test_support::EnvVar config("XDG_CONFIG_HOME", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home directory, so the previous file must go first, or the case without
    // a file would read it. Removing a missing file is no error.
    std::filesystem::remove(home / ".config" / "user-dirs.dirs");
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the lookups read it.
    if (c.dirs) std::ofstream(home / ".config" / "user-dirs.dirs") << *c.dirs;
    test_support::EnvVar set_home("HOME", c.home);
    EXPECT_EQ(platform::downloads_folder(), c.downloads);
    EXPECT_EQ(platform::documents_folder(), c.documents);
  }
}

}  // namespace
