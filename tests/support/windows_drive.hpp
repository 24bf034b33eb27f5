#pragma once
// A temporary drive root (C:\ of Windows-form paths) and platform root for one test, with a way
// to create the file a Windows path names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/base/machine_options.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/interface_table.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class WindowsDrive {
 public:
  WindowsDrive() { std::filesystem::create_directories(drive_root()); }

  // The folder that stands for C:\ ; code under test is given it, as a program is given it on
  // its command line.
  std::filesystem::path drive_root() const { return dir_ / "drive"; }
  platform::MachineOptions machine() const { return {.drive_root = drive_root()}; }
  // The file a Windows path names on this drive.
  std::filesystem::path native(std::string_view windows_path) const {
    const auto native = platform::native_path(drive_root(), windows_path);
    EXPECT_TRUE(native) << windows_path;
    return native.value_or(std::filesystem::path());
  }

  // Creates the file "C:\..." names, with a few bytes in it.
  void touch(std::string_view windows_path) const {
    const auto native = platform::native_path(drive_root(), windows_path);
    ASSERT_TRUE(native) << windows_path;
    std::filesystem::create_directories(native->parent_path());
    std::ofstream(*native) << "MZ";
  }
  // The stand-ins' machine-wide folder for this test.
  std::filesystem::path platform_root() const { return dir_ / "platform"; }

 private:
  TempDir dir_;
};

// An interface table of simulated rows only: the machine's own interfaces stay out of tests.
inline platform::InterfaceTableOptions simulated_interfaces_only() {
  platform::InterfaceTableOptions o;
  o.include_system = false;
  return o;
}

}  // namespace test_support
