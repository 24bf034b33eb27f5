#include "desktop/service_client/service_install.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/exe_names.hpp"
#include "fakes/stand_in_installer.hpp"
#include "fakes/table_path_owners.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/windows_drive.hpp"

namespace {

// The folder name has a space in it, yet the expected shell call carries the path without quotes:
// the file and its parameters are separate fields there, so no quoting is needed.
constexpr std::string_view kExe = R"(C:\Program Files\Q58 VPN\q58-service.exe)";
constexpr std::string_view kSid = "S-1-5-21-1-2-3-1000";

// Returns an owned string, so nothing in the answer points back at the constant.
service_client::SidReader fixed_sid() {
  return [] { return std::expected<std::string, platform::SysError>(std::string(kSid)); };
}

}  // namespace

// The shell is asked exactly once in every row, a declined one included. What differs is whether
// the installer then ran and which error comes back: a refusal at the prompt is
// elevation_cancelled, while a missing process handle or a nonzero exit code is
// service_install_failed.
TEST(InstallServiceElevated, AnswersOfThePromptAndTheInstaller) {
  struct Case {
    std::string_view name;
    std::optional<platform::ElevationAnswer> answer;  // none: consent
    int exit_code;
    std::expected<void, command_error::CommandError> result;
    bool ran;
  };
  const Case cases[] = {
      {"installed", std::nullopt, 0, {}, true},
      {"installer failed", std::nullopt, 5,
       std::unexpected(
           command_error::CommandError{command_error::Code::service_install_failed, "exit code 5", std::nullopt}),
       true},
      // Nothing is started when the user says no.
      {"declined", platform::ElevationAnswer::decline, 0,
       std::unexpected(command_error::CommandError{command_error::Code::elevation_cancelled, "", std::nullopt}), false},
      {"no process handle", platform::ElevationAnswer::no_handle, 0,
       std::unexpected(command_error::CommandError{command_error::Code::service_install_failed, "", std::nullopt}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new drive for each row, so a record left by an installer that ran in an earlier row cannot
    // make ran() true in this one.
    test_support::WindowsDrive drive;
    const fakes::StandInInstaller installer(drive.native(kExe), c.exit_code);
    platform::Shell shell(nullptr, drive.machine());
    // Left unscripted, the shell consents, which the first two rows rely on.
    if (c.answer) shell.script_elevation({*c.answer});
    EXPECT_EQ(service_client::install_service_elevated(kExe, shell, fixed_sid()), c.result);
    EXPECT_EQ(installer.ran(), c.ran);
    if (c.ran)
      EXPECT_EQ(installer.recorded(), (std::vector<std::string>{"install", "--sid", std::string(kSid), "elevated=1"}));
    const auto calls = shell.executed_ex();
    // Fatal on a wrong count, because the next check reads calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (platform::ShellExecuteCall{.verb = "runas",
                                                    .file = std::string(kExe),
                                                    .parameters = "install --sid " + std::string(kSid),
                                                    .directory = "",
                                                    .show = platform::kSwHide}));
  }
}

// The SID is read before the shell is used, so a failed read ends with no elevation prompt at all.
// The reader's own error ("denied", 5) is not passed on: the caller gets "no SID" both for a
// failing reader and for a null one.
TEST(InstallServiceElevated, NoSidAsksNobody) {
  // One shell serves both calls, so the empty list at the end speaks for the two of them.
  platform::Shell shell;
  const service_client::SidReader failing = [] {
    return std::expected<std::string, platform::SysError>(std::unexpected(platform::SysError{5, "denied"}));
  };
  EXPECT_EQ(service_client::install_service_elevated(kExe, shell, failing),
            std::unexpected(
                command_error::CommandError{command_error::Code::service_install_failed, "no SID", std::nullopt}));
  EXPECT_EQ(service_client::install_service_elevated(kExe, shell, nullptr),
            std::unexpected(
                command_error::CommandError{command_error::Code::service_install_failed, "no SID", std::nullopt}));
  EXPECT_TRUE(shell.executed_ex().empty());
}

// A program that is not there gives the same code and empty message as a user who says no. The SID
// reader succeeds here, so the error can come only from the start itself.
TEST(InstallServiceElevated, ExecutableThatCannotStartIsACancelledElevation) {
  test_support::WindowsDrive drive;
  platform::Shell shell;
  EXPECT_EQ(service_client::install_service_elevated(R"(C:\gone\q58-service.exe)", shell, fixed_sid()),
            std::unexpected(command_error::CommandError{command_error::Code::elevation_cancelled, "", std::nullopt}));
}

TEST(InstallRefusal, ProgramFilesAndNoLink) {
  test_support::WindowsDrive drive;
  // The files exist, so a refusal in the table below is about where the file is and whose it is,
  // not about it being absent.
  drive.touch(kExe);
  drive.touch(R"(C:\Users\me\q58-service.exe)");
  drive.touch(R"(C:\Program Files Evil\q58-service.exe)");
  // The link sits in an allowed folder but points into a user's folder. Its place alone would
  // pass, so the row shows that links are refused in their own right.
  const auto link = *platform::native_path(drive.drive_root(), R"(C:\Program Files\Q58 VPN\linked.exe)");
  std::filesystem::create_symlink(*platform::native_path(drive.drive_root(), R"(C:\Users\me\q58-service.exe)"), link);
  // Outside Program Files every folder is a user's.
  const service_client::InstallPlaces places{.program_files_roots = {R"(C:\Program Files)"},
                                             .owners = fakes::users_paths()};
  // The path as a message prints it: Windows form on Windows, and the native path on the test
  // drive elsewhere.
  const auto shown = [&](std::string_view windows) {
    return exe_names::kWindows ? std::string(windows) : drive.native(windows).string();
  };
  // The refusal of a path outside Program Files whose file is a user's.
  const auto outside = [&](std::string_view windows) {
    // Windows judges by place alone, other systems by owner. The second text names the path twice:
    // first the refused file, then the first path found not to be root's, which is the file itself
    // in these rows.
    if (exe_names::kWindows)
      return std::string(windows) + " is not under Program Files; the service must be installed per-machine";
    return shown(windows) + " can be changed by users other than root (" + shown(windows) +
           " is not owned by root); a service that runs with root's rights is installed only from a folder only root "
           "can write. Install the program there as root (for example: sudo cmake --install build-release --prefix "
           "/opt/q58) and start it from there";
  };
  struct Case {
    std::string_view name;
    std::string_view path;
    std::optional<std::string> message;  // none: may be started
  };
  // The "Evil" row is there for the folder boundary: its path starts with the same 16 characters
  // as the root C:\Program Files, so a plain prefix comparison would let it through. The row with
  // small letters and forward slashes names the same file as the first row.
  const Case cases[] = {
      {"installed per machine", kExe, std::nullopt},
      {"letter case and slashes do not matter", "c:/program files/Q58 VPN/q58-service.exe", std::nullopt},
      {"a user's folder", R"(C:\Users\me\q58-service.exe)", outside(R"(C:\Users\me\q58-service.exe)")},
      {"a folder only starting like it", R"(C:\Program Files Evil\q58-service.exe)",
       outside(R"(C:\Program Files Evil\q58-service.exe)")},
      {"a link inside Program Files", R"(C:\Program Files\Q58 VPN\linked.exe)",
       shown(R"(C:\Program Files\Q58 VPN\linked.exe)") + " is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal =
        service_client::install_refusal(drive.drive_root(), *platform::native_path(drive.drive_root(), c.path), places);
    if (!c.message) {
      EXPECT_EQ(refusal, std::nullopt);
      continue;
    }
    // Fatal, since the two checks after it read through the optional.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, command_error::Code::service_install_failed);
    EXPECT_EQ(refusal->message, *c.message);
  }
}

// Linux has no Program Files: a file that only root can change, all the way up, may be started.
TEST(InstallRefusal, OnLinuxAFolderOnlyRootCanWriteCounts) {
  if constexpr (exe_names::kWindows) GTEST_SKIP() << "Windows knows Program Files alone";
  // Answers "root's" for each path that has no entry in the table. The test keeps its own pointer
  // to it, so it can change the table after places has been built and the next call sees the
  // change.
  auto owners = std::make_shared<fakes::TablePathOwners>(fakes::kRootsFolder);
  const service_client::InstallPlaces places{.program_files_roots = {R"(C:\Program Files)"}, .owners = owners};
  EXPECT_EQ(service_client::install_refusal("/", "/opt/q58/bin/q58-service", places), std::nullopt);
  // Only a parent folder changes hands; the file and its bin folder still count as root's. That is
  // enough for a refusal, since whoever can change a parent can replace what lies below it, and
  // the message names that parent.
  owners->table["/opt/q58"] = fakes::kUsersFolder;
  const auto refusal = service_client::install_refusal("/", "/opt/q58/bin/q58-service", places);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->message.starts_with(
      "/opt/q58/bin/q58-service can be changed by users other than root (/opt/q58 is not owned by root); "))
      << refusal->message;
}
