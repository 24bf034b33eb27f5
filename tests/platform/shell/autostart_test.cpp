/*
 * Runs XdgAutostart against a temporary folder tree, so a test sees only the entry it made itself.
 * Most tests get their object from autostart_in, call enable or disable, and then compare
 * is_enabled with the .desktop file found at entry_path, since that file is the state both sides
 * share. Others plant the file by hand to see how it is read, or take the folders from the
 * environment.
 */
#include "platform/shell/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::XdgAutostart;
using platform::XdgDirs;
using test_support::TempDir;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Neither folder is created here. enable() has to make config/autostart itself, and a refused call
// can be recognised by the entry still being absent.
XdgDirs dirs_in(const TempDir& dir) { return XdgDirs{.data_home = dir / "data", .config_home = dir / "config"}; }

XdgAutostart autostart_in(const TempDir& dir, std::filesystem::path exe = "/opt/q58/tarvel_vpn") {
  return XdgAutostart(dirs_in(dir), "com.q58game.vpn", std::move(exe), {"--minimized"});
}

TEST(Autostart, EnableWritesAnEntryThatStartsMinimized) {
  TempDir dir;
  auto autostart = autostart_in(dir);
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  const auto entry = dir / "config" / "autostart" / "com.q58game.vpn.desktop";
  EXPECT_EQ(autostart.entry_path(), entry);
  EXPECT_EQ(read(entry),
            "[Desktop Entry]\nType=Application\nName=Q58 VPN\nExec=\"/opt/q58/tarvel_vpn\" --minimized\n"
            "Terminal=false\nNoDisplay=true\n");
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.enable());  // again: replaced, still one entry
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing there is no failure
}

TEST(Autostart, TheProgramIsQuotedAsOneArgument) {
  TempDir dir;
  auto autostart = autostart_in(dir, R"(/home/a b/$x "q"/100%/tarvel_vpn)");
  ASSERT_TRUE(autostart.enable());
  // Two layers of escaping meet here. Quoting turns $ into \$ and " into \", then the string value
  // doubles the backslash, giving \\$ and \\" in the file. The % becomes %% so that it isn't read
  // as a field code, and the blank needs only the surrounding quotes.
  EXPECT_NE(read(autostart.entry_path()).find(R"(Exec="/home/a b/\\$x \\"q\\"/100%%/tarvel_vpn" --minimized)"),
            std::string::npos);
}

TEST(Autostart, RefusesProgramsAnEntryCannotCarry) {
  TempDir dir;
  // A bare name would depend on the search path of whoever starts the entry, so an absolute path
  // is required.
  EXPECT_FALSE(autostart_in(dir, "tarvel_vpn").enable());
  // The entry is line based: a newline in the path would end the Exec line early and start another
  // one.
  EXPECT_FALSE(autostart_in(dir, "/opt/q58/tarvel\nvpn").enable());
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "autostart" / "com.q58game.vpn.desktop"));
}

TEST(Autostart, AnEntrySwitchedOffByTheDesktopReadsAsDisabled) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool enabled;
  };
  // Hidden counts only inside the [Desktop Entry] group, so the action group's Hidden=true changes
  // nothing. An existing file that switches nothing off reads as enabled, even an empty one.
  const Case cases[] = {
      {"plain", "[Desktop Entry]\nExec=x\n", true},
      {"hidden", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"gnome switch off", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"gnome switch on", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"hidden in another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"empty file", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto autostart = autostart_in(dir);
    // The file is written directly, without enable(), so the answer can only come from what is on
    // disk.
    write(autostart.entry_path(), c.text);
    EXPECT_EQ(autostart.is_enabled(), c.enabled);
  }
}

TEST(Autostart, FailuresAreTexts) {
  TempDir dir;
  // The autostart folder is a file: nothing can be written into it.
  write(dir / "config" / "autostart", "not a folder");
  auto autostart = autostart_in(dir);
  const auto enabled = autostart.enable();
  // This stops the test on success, because error() has a meaning only after a failure.
  ASSERT_FALSE(enabled);
  EXPECT_FALSE(enabled.error().message.empty());
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(Autostart, TheEnvironmentsFoldersAreTheDefault) {
  TempDir dir;
  // The variable must be in place before xdg_dirs_from_environment reads it on the next line.
  test_support::EnvVar config("XDG_CONFIG_HOME", (dir / "cfg").string());
  XdgAutostart autostart(platform::xdg_dirs_from_environment(), "q58", "/usr/bin/q58", {"--minimized"});
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(std::filesystem::exists(dir / "cfg" / "autostart" / "q58.desktop"));
}

}  // namespace
