/*
 * Checks the mapping between Windows drive paths and native paths in both directions.
 * Q58_DRIVE_ROOT names the folder that stands for drive C, and another drive lives below it under
 * drives and its lower-case letter. The variable must be in place before a path call, and a path
 * without a counterpart gives an empty optional.
 */
#include "platform/windows_paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// Sets the variable for one scope, replacing an earlier value, and removes it at the end, so a
// test must keep the object alive until its last path call.
struct DriveRoot {
  explicit DriveRoot(const char* root) { ::setenv("Q58_DRIVE_ROOT", root, 1); }
  ~DriveRoot() { ::unsetenv("Q58_DRIVE_ROOT"); }
};

TEST(WindowsPaths, DrivePathsMapUnderTheRoot) {
  DriveRoot root("/tmp/q58-drive");
  struct Case {
    const char* windows;
    std::optional<std::filesystem::path> native;
  };
  // C:\a\..\..\etc steps above the drive's root and C:x has no slash after the colon, so neither
  // has a native path.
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
  };
  for (const auto& c : cases) EXPECT_EQ(platform::native_path(c.windows), c.native) << c.windows;
}

TEST(WindowsPaths, NativePathsReadBackInWindowsForm) {
  DriveRoot root("/tmp/q58-drive");
  EXPECT_EQ(platform::windows_path("/tmp/q58-drive/Program Files/x.exe"), R"(C:\Program Files\x.exe)");
  EXPECT_EQ(platform::windows_path("/tmp/q58-drive/drives/d/a"), R"(D:\a)");
  EXPECT_EQ(platform::windows_path("/tmp/q58-drive"), R"(C:\)");
  EXPECT_EQ(platform::windows_path("/tmp/other/x"), std::nullopt);
  EXPECT_EQ(platform::windows_path("relative"), std::nullopt);
  EXPECT_EQ(platform::native_path(*platform::windows_path("/tmp/q58-drive/a/b")), "/tmp/q58-drive/a/b");
}

TEST(WindowsPaths, TheDefaultRootIsTheFileSystemRoot) {
  ::unsetenv("Q58_DRIVE_ROOT");
  EXPECT_EQ(platform::native_path(R"(C:\etc\hosts)"), "/etc/hosts");
  EXPECT_EQ(platform::windows_path("/etc/hosts"), R"(C:\etc\hosts)");
}

}  // namespace
