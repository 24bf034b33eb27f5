/*
 * Checks the mapping between Windows paths and files below a drive root, in both directions and
 * inside messages for the user. The C: drive is the root itself, and another drive lies under
 * drives/ with its letter in lower case. Most tests use roots they do not prepare, so their
 * answers follow from the text alone. The canonical form depends on the disk, so its test builds a
 * real tree first.
 */
#include "platform/base/windows_paths.hpp"

#include "platform/base/machine_options.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "core/base/exe_names.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::filesystem::path kRoot = "/tmp/q58-drive";

TEST(WindowsPaths, DrivePathsMapUnderTheRoot) {
  struct Case {
    std::string_view windows;
    std::optional<std::filesystem::path> native;
  };
  // Separators may be mixed or doubled, but a path that climbs above its drive, lacks a root, or
  // names a share or device maps to nothing. The last row passes its length, 5 + 14 + 1 + 2 = 22,
  // because a view made from the bare literal would end at the zero and lose the tail.
  const Case cases[] = {
      {R"(C:\Program Files\Q58 VPN\cores\xray.exe)", "/tmp/q58-drive/Program Files/Q58 VPN/cores/xray.exe"},
      {"c:/x//y/./z", "/tmp/q58-drive/x/y/z"},
      {R"(\\?\C:\x)", "/tmp/q58-drive/x"},
      {R"(D:\games\a.exe)", "/tmp/q58-drive/drives/d/games/a.exe"},
      {R"(C:\)", "/tmp/q58-drive"},
      {R"(C:\a\..\..\etc)", std::nullopt},
      {R"(C:x)", std::nullopt},
      {R"(\\server\share\x)", std::nullopt},
      {R"(\\?\UNC\server\share)", std::nullopt},
      {R"(\\.\pipe\x)", std::nullopt},
      {"xray.exe", std::nullopt},
      {"", std::nullopt},
      {std::string_view("C:\\x\\tailscaled.exe\0\\y", 22), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::native_path(kRoot, c.windows), c.native) << c.windows;
}

TEST(WindowsPaths, NativePathsReadBackInWindowsForm) {
  EXPECT_EQ(platform::windows_path(kRoot, "/tmp/q58-drive/Program Files/x.exe"), R"(C:\Program Files\x.exe)");
  EXPECT_EQ(platform::windows_path(kRoot, "/tmp/q58-drive/drives/d/a"), R"(D:\a)");
  EXPECT_EQ(platform::windows_path(kRoot, "/tmp/q58-drive"), R"(C:\)");
  EXPECT_EQ(platform::windows_path(kRoot, "/tmp/other/x"), std::nullopt);
  EXPECT_EQ(platform::windows_path(kRoot, "relative"), std::nullopt);
  // The round trip goes through C:\a\b and must end at the path it began with.
  EXPECT_EQ(platform::native_path(kRoot, *platform::windows_path(kRoot, "/tmp/q58-drive/a/b")), "/tmp/q58-drive/a/b");
}

// What the user reads: this machine's own paths, at the start of a message as well.
TEST(WindowsPaths, MessagesShowTheMachinesOwnPaths) {
  struct Case {
    std::string_view name;
    std::string_view message;
    std::string shown;  // on Linux; Windows shows the message as it is
  };
  // Only a path at the very start is rewritten. Spaces inside it do not end it, while the colon
  // and space before the detail do, and the detail is kept unchanged. A start that maps to no file
  // leaves the whole message as it was.
  const Case cases[] = {
      {"a whole path", R"(C:\opt\q58\bin\cores\sing-box)", "/tmp/q58-drive/opt/q58/bin/cores/sing-box"},
      {"a path and its detail", R"(C:\Program Files\Q58 VPN\cores\sing-box.exe: is a link)",
       "/tmp/q58-drive/Program Files/Q58 VPN/cores/sing-box.exe: is a link"},
      {"another drive", R"(D:\a: Is a directory (os error 21))",
       "/tmp/q58-drive/drives/d/a: Is a directory (os error 21)"},
      {"the verbatim prefix", R"(\\?\C:\x)", "/tmp/q58-drive/x"},
      {"no path at the start", R"(exit code 1 for C:\x)", R"(exit code 1 for C:\x)"},
      {"a path that names no file", R"(C:\a\..\b: gone)", R"(C:\a\..\b: gone)"},
      {"a network path", R"(\\srv\share\x)", R"(\\srv\share\x)"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::shown_message(kRoot, c.message), exe_names::kWindows ? std::string(c.message) : c.shown);
  }
  EXPECT_EQ(platform::shown_path(kRoot, R"(C:\a\b)"), exe_names::kWindows ? R"(C:\a\b)" : "/tmp/q58-drive/a/b");
}

TEST(WindowsPaths, TheDefaultRootIsTheFileSystemRoot) {
  const platform::MachineOptions machine;
  EXPECT_EQ(platform::native_path(machine.drive_root, R"(C:\etc\hosts)"), "/etc/hosts");
  EXPECT_EQ(platform::windows_path(machine.drive_root, "/etc/hosts"), R"(C:\etc\hosts)");
}

}  // namespace

namespace {

TEST(WindowsPaths, CanonicalPathsTakeTheLetterCaseOnDisk) {
  // The drive and, beside it, a folder with a file that a link inside the drive leads to.
  const test_support::TempDir dir;
  const std::filesystem::path drive = dir / "drive";
  std::filesystem::create_directories(drive / "Program Files/Q58 VPN/cores");
  std::filesystem::create_directories(drive / "drives/d/Games");
  std::ofstream(drive / "Program Files/Q58 VPN/cores/sing-box.exe") << "MZ";
  // The target lies inside the drive, so a path through this link succeeds and is spelled with the
  // target's folders, not with the link's name.
  std::filesystem::create_symlink(drive / "Program Files/Q58 VPN", drive / "link");
  std::filesystem::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere/hosts") << "127.0.0.1 localhost\n";
  // The target and its hosts file exist, so the failure expected below can only come from leaving
  // the drive.
  std::filesystem::create_symlink(dir / "elsewhere", drive / "outside");

  struct Case {
    const char* path;
    std::optional<std::string> canonical;
    // Compared only in rows without a canonical path; the other rows keep the zero.
    std::uint32_t error = 0;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Q58 VPN\cores\sing-box.exe)", R"(\\?\C:\Program Files\Q58 VPN\cores\sing-box.exe)"},
      {"c:/program files/q58 vpn/CORES/SING-BOX.EXE", R"(\\?\C:\Program Files\Q58 VPN\cores\sing-box.exe)"},
      {R"(\\?\C:\link\cores)", R"(\\?\C:\Program Files\Q58 VPN\cores)"},
      {R"(C:\Program Files\.\Q58 VPN)", R"(\\?\C:\Program Files\Q58 VPN)"},
      {R"(d:\games)", R"(\\?\D:\Games)"},
      {R"(C:\)", R"(\\?\C:\)"},
      {R"(C:\Program Files\missing.exe)", std::nullopt, 2},
      {R"(C:\missing\x.exe)", std::nullopt, 3},
      {R"(C:\outside\hosts)", std::nullopt, 123},  // resolves out of the drive root
      {R"(\\srv\share)", std::nullopt, 123},
      {"relative", std::nullopt, 123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto canonical = platform::canonical_windows_path(drive, c.path);
    if (c.canonical) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which must not
      // be done when it holds an error.
      ASSERT_TRUE(canonical.has_value()) << canonical.error().message;
      EXPECT_EQ(*canonical, *c.canonical);
    } else {
      ASSERT_FALSE(canonical.has_value()) << *canonical;
      EXPECT_EQ(canonical.error().code, c.error);
    }
  }
}

}  // namespace
