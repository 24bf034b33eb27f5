/*
 * Checks the registration of a URL scheme on a desktop that follows the XDG rules, along with
 * theme icons, the XDG folders and the picking of links from program arguments.
 * register_url_scheme writes a .desktop entry below the data folder and names it as the default in
 * mimeapps.list below the config folder, so most tests compare the exact text of those two files.
 * The entry belongs to the program, while the list is shared with other applications, which is why
 * its remaining lines, mode and link are checked as well.
 */
#include "platform/shell/url_scheme.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::XdgDirs;
using test_support::EnvVar;
using test_support::TempDir;

// A file that can't be opened reads as empty text, so a missing file fails a comparison instead of
// throwing.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. info starts
// zeroed, so a path that can't be examined gives 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// The folders are only named, not created, which lets tests use their absence as proof that
// nothing was written.
XdgDirs dirs_in(const TempDir& dir) { return XdgDirs{.data_home = dir / "data", .config_home = dir / "config"}; }

// The line expected in mimeapps.list: the scheme's MIME type in lower case, then the file name of
// the entry, without its folder.
constexpr std::string_view kDefault = "x-scheme-handler/q58vpn=q58vpn-handler.desktop";

TEST(UrlScheme, WritesTheEntryAndMakesItTheSchemesDefault) {
  TempDir dir;
  const XdgDirs dirs = dirs_in(dir);
  ASSERT_TRUE(platform::register_url_scheme("q58vpn", "/opt/q58/q58vpn", dirs));
  const auto entry = dir / "data" / "applications" / "q58vpn-handler.desktop";
  const std::string expected_entry =
      "[Desktop Entry]\nType=Application\nName=Q58 VPN\nExec=\"/opt/q58/q58vpn\" %u\n"
      "MimeType=x-scheme-handler/q58vpn;\nNoDisplay=true\nTerminal=false\n";
  EXPECT_EQ(read(entry), expected_entry);
  // The entry must be readable by others, which a temporary file made with owner-only access would
  // not be after a rename.
  EXPECT_EQ(mode_of(entry), 0644u);
  EXPECT_EQ(read(dir / "config" / "mimeapps.list"), "[Default Applications]\n" + std::string(kDefault) + "\n");

  // Again, and with the scheme in capitals: the same two files, no temporary left behind.
  ASSERT_TRUE(platform::register_url_scheme("Q58VPN", "/opt/q58/q58vpn", dirs));
  EXPECT_EQ(read(entry), expected_entry);
  EXPECT_EQ(read(dir / "config" / "mimeapps.list"), "[Default Applications]\n" + std::string(kDefault) + "\n");
  // A default-made directory_iterator is the end, so the distance is the number of names in the
  // folder. A leftover temporary file would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data" / "applications"), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "config"), {}), 1);
}

TEST(UrlScheme, AnIconNameGoesIntoTheEntry) {
  TempDir dir;
  ASSERT_TRUE(platform::register_url_scheme("q58vpn", "/opt/q58/q58vpn", dirs_in(dir), "q58vpn"));
  const std::string entry = read(dir / "data" / "applications" / "q58vpn-handler.desktop");
  // Icon is the last line, and it appears only when a name is passed: the entry expected without
  // one has no Icon key.
  EXPECT_TRUE(entry.ends_with("\nIcon=q58vpn\n")) << entry;
}

TEST(ThemeIcons, EachSizeGoesWhereTheIconThemeLooks) {
  TempDir dir;
  // The size picks the folder, 16 giving 16x16. The bytes are stored without being checked as an
  // image, so short texts will do.
  const platform::IconFile files[] = {{.size = 16, .png = "small"}, {.size = 256, .png = "large"}};
  ASSERT_TRUE(platform::install_theme_icons(dirs_in(dir), "q58vpn", files));
  const auto small = dir / "data" / "icons" / "hicolor" / "16x16" / "apps" / "q58vpn.png";
  const auto large = dir / "data" / "icons" / "hicolor" / "256x256" / "apps" / "q58vpn.png";
  EXPECT_EQ(read(small), "small");
  EXPECT_EQ(read(large), "large");
  EXPECT_EQ(mode_of(large), 0644u);

  // The same bytes again: the file is not rewritten (its inode stays); other bytes replace it.
  struct stat before{};
  ::stat(small.c_str(), &before);
  // Only the large icon differs from the first call, so one call covers both the skipped and the
  // replaced file.
  const platform::IconFile changed[] = {{.size = 16, .png = "small"}, {.size = 256, .png = "larger"}};
  ASSERT_TRUE(platform::install_theme_icons(dirs_in(dir), "q58vpn", changed));
  struct stat after{};
  ::stat(small.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read(large), "larger");
}

TEST(ThemeIcons, RefusedNamesWriteNothing) {
  // The name becomes a file name inside the apps folder. A slash or a dot name could lead
  // elsewhere, and an empty name would leave just ".png".
  const std::string_view names[] = {"", ".", "..", "a/b", "../up"};
  for (const std::string_view name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    const platform::IconFile files[] = {{.size = 16, .png = "x"}};
    EXPECT_FALSE(platform::install_theme_icons(dirs_in(dir), name, files).has_value());
    // Not even the data folder may appear, so the name has to be checked before any folder is
    // made.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  }
}

TEST(UrlScheme, TheProgramIsQuotedForTheExecKey) {
  struct Case {
    std::string_view name;
    std::string program;
    std::string exec;  // as the line reads in the file
  };
  // The backslash row goes through both layers: quoting makes two of the one, and the string value
  // doubles those to four. The single quote has no special meaning inside double quotes and stays
  // as it is.
  const Case cases[] = {
      {.name = "blank", .program = "/opt/Q58 VPN/q58vpn", .exec = R"(Exec="/opt/Q58 VPN/q58vpn" %u)"},
      // Quoting escapes $, ` and " with a backslash, and the string value doubles backslashes.
      {.name = "dollar", .program = "/opt/a$b", .exec = R"(Exec="/opt/a\\$b" %u)"},
      {.name = "backtick", .program = "/opt/a`b", .exec = R"(Exec="/opt/a\\`b" %u)"},
      {.name = "double quote", .program = "/opt/a\"b", .exec = R"(Exec="/opt/a\\"b" %u)"},
      {.name = "backslash", .program = "/opt/a\\b", .exec = R"(Exec="/opt/a\\\\b" %u)"},
      // A lone % would read as a field code.
      {.name = "percent", .program = "/opt/100%/q", .exec = R"(Exec="/opt/100%%/q" %u)"},
      {.name = "single quote", .program = "/opt/it's", .exec = R"(Exec="/opt/it's" %u)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(platform::register_url_scheme("q58vpn", c.program, dirs_in(dir)));
    const std::string entry = read(dir / "data" / "applications" / "q58vpn-handler.desktop");
    // The newlines on both sides make this match a whole line, so extra text before or after the
    // command fails too.
    EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
  }
}

TEST(UrlScheme, RefusedInputWritesNothing) {
  struct Case {
    std::string_view name;
    std::string scheme;
    std::string program;
  };
  // A scheme must begin with a letter and hold no blank, colon, control or non-ASCII character.
  // The program must be an absolute path on a single line.
  const Case cases[] = {
      {.name = "empty scheme", .scheme = "", .program = "/opt/q"},
      {.name = "digit first", .scheme = "5vpn", .program = "/opt/q"},
      {.name = "blank in scheme", .scheme = "q58 vpn", .program = "/opt/q"},
      {.name = "colon in scheme", .scheme = "q58:vpn", .program = "/opt/q"},
      // Would end the key and start a line of its own in both files.
      {.name = "newline in scheme", .scheme = "q58\nvpn", .program = "/opt/q"},
      {.name = "non-ASCII scheme", .scheme = "q58\xc3\xbc", .program = "/opt/q"},
      {.name = "relative program", .scheme = "q58vpn", .program = "bin/q58vpn"},
      {.name = "newline in program", .scheme = "q58vpn", .program = "/opt/q\nExec=/bin/evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_FALSE(platform::register_url_scheme(c.scheme, c.program, dirs_in(dir)));
    // Both folders must be absent, so scheme and program are both checked before the first of the
    // two files is written.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  }
}

TEST(UrlScheme, TheListKeepsEveryOtherLine) {
  // A std::string copy, because a string_view can't be joined to the literals in the table with +.
  const std::string ours(kDefault);
  struct Case {
    std::string_view name;
    std::string before;
    std::string after;
  };
  // Our line goes after the last entry of the section and ahead of the blank line that separates
  // it from the next one. Without such a section, one is appended after a blank line; in an empty
  // file it comes first, with no blank line. A last line that lacks its newline gets one, so that
  // ours doesn't run into it.
  const Case cases[] = {
      {.name = "other sections around ours",
       .before = "[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\n"
                 "text/html=firefox.desktop\n\n[Removed Associations]\nimage/png=gimp.desktop;\n",
       .after = "[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\n"
                "text/html=firefox.desktop\n" +
                ours + "\n\n[Removed Associations]\nimage/png=gimp.desktop;\n"},
      // MIME types are case-insensitive: the old default is replaced where it stood, a repeat dropped.
      {.name = "old default replaced",
       .before = "[Default Applications]\nX-Scheme-Handler/Q58VPN=old.desktop\na/b=c.desktop\n"
                 "x-scheme-handler/q58vpn = older.desktop\n",
       .after = "[Default Applications]\n" + ours + "\na/b=c.desktop\n"},
      {.name = "same key in another section untouched",
       .before = "[Added Associations]\nx-scheme-handler/q58vpn=other.desktop;\n",
       .after =
           "[Added Associations]\nx-scheme-handler/q58vpn=other.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      {.name = "comment and no final newline",
       .before = "# mine\n[Default Applications]\ntext/plain=gedit.desktop",
       .after = "# mine\n[Default Applications]\ntext/plain=gedit.desktop\n" + ours + "\n"},
      {.name = "a key that only starts like ours",
       .before = "[Default Applications]\nx-scheme-handler/q58vpnx=x.desktop\n",
       .after = "[Default Applications]\nx-scheme-handler/q58vpnx=x.desktop\n" + ours + "\n"},
      {.name = "empty section",
       .before = "[Default Applications]\n",
       .after = "[Default Applications]\n" + ours + "\n"},
      {.name = "empty file", .before = "", .after = "[Default Applications]\n" + ours + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The list has to exist before the call, since the test is about merging into it.
    write(dir / "config" / "mimeapps.list", c.before);
    ASSERT_TRUE(platform::register_url_scheme("q58vpn", "/opt/q58/q58vpn", dirs_in(dir)));
    // The whole file is compared, so a lost comment, a reordered line or an extra blank line would
    // show up.
    EXPECT_EQ(read(dir / "config" / "mimeapps.list"), c.after);
  }
}

TEST(UrlScheme, TheListKeepsItsModeAndItsLink) {
  TempDir dir;
  write(dir / "dotfiles" / "mimeapps.list", "[Default Applications]\n");
  ::chmod((dir / "dotfiles" / "mimeapps.list").c_str(), 0600);
  std::filesystem::create_directories(dir / "config");
  // The config folder holds only a link, as when settings are kept in a separate folder. Renaming
  // a new file over the link's own path would replace the link and leave the real list stale.
  std::filesystem::create_symlink(dir / "dotfiles" / "mimeapps.list", dir / "config" / "mimeapps.list");
  ASSERT_TRUE(platform::register_url_scheme("q58vpn", "/opt/q58/q58vpn", dirs_in(dir)));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config" / "mimeapps.list"));
  EXPECT_EQ(read(dir / "dotfiles" / "mimeapps.list"), "[Default Applications]\n" + std::string(kDefault) + "\n");
  // The list may be private to its owner, so rewriting it must not widen 0600.
  EXPECT_EQ(mode_of(dir / "dotfiles" / "mimeapps.list"), 0600u);
}

TEST(UrlScheme, AnUnusableConfigFolderIsAnError) {
  TempDir dir;
  // The path meant to be a folder is taken by a plain file, so the list can't be created below it.
  write(dir / "config", "a file where the folder should be");
  EXPECT_FALSE(platform::register_url_scheme("q58vpn", "/opt/q58/q58vpn", dirs_in(dir)));
  // A failed registration must not remove or overwrite what stands in the way.
  EXPECT_EQ(read(dir / "config"), "a file where the folder should be");
}

TEST(UrlScheme, XdgFoldersFollowTheEnvironment) {
  struct Case {
    std::string_view name;
    // nullopt stands for a variable that isn't set, which differs from the empty string in the
    // last row; both lead to the default below HOME.
    std::optional<std::string> data, config;
    std::filesystem::path data_home, config_home;
  };
  const Case cases[] = {
      {.name = "unset",
       .data = std::nullopt,
       .config = std::nullopt,
       .data_home = "/home/u/.local/share",
       .config_home = "/home/u/.config"},
      {.name = "set", .data = "/x/data", .config = "/x/config", .data_home = "/x/data", .config_home = "/x/config"},
      // The XDG rules ignore relative and empty values.
      {.name = "relative",
       .data = "x/data",
       .config = "",
       .data_home = "/home/u/.local/share",
       .config_home = "/home/u/.config"},
  };
  // HOME is fixed for all rows, because the defaults are built from it: /home/u gives
  // /home/u/.config.
  EnvVar home("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar data("XDG_DATA_HOME", c.data);
    EnvVar config("XDG_CONFIG_HOME", c.config);
    // Read inside the loop while this row's variables are in scope.
    const XdgDirs dirs = platform::xdg_dirs_from_environment();
    EXPECT_EQ(dirs.data_home, c.data_home);
    EXPECT_EQ(dirs.config_home, c.config_home);
  }
}

TEST(UrlScheme, LinksAreTheArgumentsOfTheScheme) {
  const std::vector<std::string> args = {
      "/opt/q58/q58vpn",     "--minimized",         "q58vpn://connect",  "Q58VPN://toggle", "https://example.com/",
      "q58vpnx://connect",   "q58vpn:import?url=x", "xq58vpn://connect", "q58vpn",          "--link=q58vpn://a",
      "q58vpn://disconnect",
  };
  // Links come back in argument order and with their spelling unchanged, capitals included.
  EXPECT_EQ(
      platform::links_in_args(args, "q58vpn"),
      (std::vector<std::string>{"q58vpn://connect", "Q58VPN://toggle", "q58vpn:import?url=x", "q58vpn://disconnect"}));
  EXPECT_TRUE(platform::links_in_args({}, "q58vpn").empty());
  // An empty scheme must match nothing, not even an argument that begins with a colon.
  EXPECT_TRUE(platform::links_in_args(args, "").empty());
}

}  // namespace
