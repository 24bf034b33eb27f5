/*
 * Checks how the service derives its folders from its own path, which install roots it accepts,
 * what a pipe's access list must hold, and how the run folder is made owner-only. The Program
 * Files cases set environment variables and pass in a table of path owners, so the answer does not
 * depend on who owns the folders of the host. The run folder cases use a real temporary directory
 * as drive C: Windows paths go in, and modes, links and moved entries are then read from the disk.
 * A manual clock fixes the time, which makes the name of an entry moved aside predictable.
 */
#include "service/state/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/base/exe_names.hpp"
#include "fakes/table_path_owners.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/windows_paths.hpp"
#include "service/base/server_security.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// If the executable's folder is called cores, in any letter case, its parent is the install folder
// and cores_dir keeps the spelling it was given, such as CORES. Otherwise the folder itself is the
// install folder and "cores" is appended to it: C:/apps/q58-service.exe gives C:/apps and
// C:/apps/cores.
TEST(ServicePaths, FoldersFollowTheExecutable) {
  struct Case {
    std::string_view exe;
    std::string install;
    std::string cores;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Q58 VPN\cores\q58-service.exe)", R"(C:\Program Files\Q58 VPN)",
       R"(C:\Program Files\Q58 VPN\cores)"},
      {R"(C:\Program Files\Q58 VPN\q58-service.exe)", R"(C:\Program Files\Q58 VPN)",
       R"(C:\Program Files\Q58 VPN\cores)"},
      {R"(C:\Program Files\Q58 VPN\CORES\q58-service.exe)", R"(C:\Program Files\Q58 VPN)",
       R"(C:\Program Files\Q58 VPN\CORES)"},
      {"C:/apps/q58-service.exe", "C:/apps", "C:/apps/cores"},  // the separator the text uses
      {R"(C:\q58-service.exe)", "C:", R"(C:\cores)"},
      {R"(C:\cores\q58-service.exe)", "C:", R"(C:\cores)"},
      {R"(\cores\q58-service.exe)", R"(\cores)", R"(\cores\cores)"},  // a first separator does not split
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    const auto paths = svc_state::service_paths_for({}, c.exe);
    ASSERT_TRUE(paths.has_value()) << paths.error().message;
    EXPECT_EQ(paths->install_dir, c.install);
    EXPECT_EQ(paths->cores_dir, c.cores);
    // The run folder does not follow the executable: even C:/apps/q58-service.exe gets the one
    // under ProgramData.
    EXPECT_EQ(paths->run_dir, R"(C:\ProgramData\Q58 VPN\run)");
  }
  // A bare file name has no separator to split at, and a drive root has no name after its
  // separator. Both must come back as errors, not as an empty install folder.
  EXPECT_EQ(svc_state::service_paths_for({}, "q58-service.exe").error().message, "exe has no parent dir");
  EXPECT_EQ(svc_state::service_paths_for({}, R"(C:\)").error().message, "exe has no parent dir");
}

TEST(ServicePaths, TheRunningExecutableHasAWindowsName) {
  const platform::MachineOptions machine;
  const auto exe = svc_state::current_exe_path(machine.drive_root);
  ASSERT_TRUE(exe.has_value()) << exe.error().message;
  EXPECT_TRUE(exe->starts_with(R"(C:\)")) << *exe;
  // /proc/self/exe is a link, so it is resolved first. The Windows name must lead back to that
  // same real file when mapped through the drive root.
  EXPECT_EQ(platform::native_path(machine.drive_root, *exe), fs::canonical("/proc/self/exe"));
  const auto paths = svc_state::service_paths(machine);
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(exe->starts_with(paths->install_dir));
  EXPECT_EQ(paths->machine, machine);

  // Outside the drive root there is no Windows name to give.
  test_support::TempDir elsewhere;
  EXPECT_FALSE(svc_state::current_exe_path(elsewhere.path()).has_value());
}

TEST(ProgramFiles, RootsFromTheEnvironmentThenTheDefault) {
  const fs::path drive = "/";
  // With neither variable giving a root, only the default is left, and it is what lets c:/program
  // files/q58 vpn in below.
  test_support::EnvVar w6432("ProgramW6432", std::nullopt);
  test_support::EnvVar files("ProgramFiles", std::nullopt);
  // Every folder a user's: only the Program Files rule can let a path in.
  const fakes::TablePathOwners owners;
  const auto require = [&](std::string_view path) { return svc_state::require_program_files(drive, path, owners); };
  // On Linux the message uses the native path and names the first folder that fails. Here that is
  // the path itself, ahead of its parents.
  EXPECT_EQ(require(R"(C:\Users\u\x)").error().message,
            exe_names::kWindows
                ? R"(C:\Users\u\x is not under Program Files; the service must be installed per-machine)"
                : "/Users/u/x is not in a folder only root can write (/Users/u/x is not owned by root); the service "
                  "must be installed per-machine");
  // A root has to match whole folder names. This path starts with the same letters as C:\Program
  // Files but is a sibling of it.
  EXPECT_FALSE(require(R"(C:\Program Files2\x)").has_value());
  EXPECT_TRUE(require("c:/program files/q58 vpn").has_value());
  // Refused here and accepted just below, which shows that the variable is what makes D:\Apps a
  // root.
  EXPECT_FALSE(require(R"(D:\Apps\Q58 VPN)").has_value());
  {
    test_support::EnvVar set("ProgramW6432", R"(D:\Apps)");
    EXPECT_TRUE(require(R"(D:\Apps\Q58 VPN)").has_value());
  }
  // Neither the separator at the end of the variable nor a difference in letter case may stop the
  // match.
  test_support::EnvVar set("ProgramFiles", R"(E:\Soft\)");
  EXPECT_TRUE(require(R"(e:\soft\Q58 VPN)").has_value());
}

// Linux has no Program Files: a folder only root can change, all the way up, takes its place.
TEST(ProgramFiles, OnLinuxAFolderOnlyRootCanWriteCounts) {
  if constexpr (exe_names::kWindows) GTEST_SKIP() << "Windows knows Program Files alone";
  test_support::EnvVar w6432("ProgramW6432", std::nullopt);
  test_support::EnvVar files("ProgramFiles", std::nullopt);
  // Paths the table does not list get this owner, so with an empty table each folder from the
  // install path up to the root passes.
  fakes::TablePathOwners owners(fakes::kRootsFolder);
  EXPECT_TRUE(svc_state::require_program_files("/", R"(C:\opt\q58\bin)", owners).has_value());
  // Ownership by root is not enough: 0775 has the group write bit set. The folder at fault is two
  // levels above the one asked about, so the parents must be walked as well.
  owners.table["/opt"] = platform::PathOwner{.uid = 0, .mode = S_IFDIR | 0775};
  EXPECT_EQ(svc_state::require_program_files("/", R"(C:\opt\q58\bin)", owners).error().message,
            "/opt/q58/bin is not in a folder only root can write (/opt can be written by its group); the service must "
            "be installed per-machine");
  // The walk goes on above a stand-in drive's root: the folder that holds the drive counts too.
  owners.table.clear();
  // The sticky bit in 01777 does not excuse the folder. Its group can write too, but the message
  // names the wider right, that of every user.
  owners.table["/tmp"] = platform::PathOwner{.uid = 0, .mode = S_IFDIR | 01777};
  EXPECT_EQ(svc_state::require_program_files("/tmp/drive", R"(C:\opt\q58\bin)", owners).error().message,
            "/tmp/drive/opt/q58/bin is not in a folder only root can write (/tmp can be written by every user); the "
            "service must be installed per-machine");
}

TEST(ProgramFiles, ARootIsTakenAsTheFileSystemNamesIt) {
  // The root named through a link counts where the link leads, as Windows resolves a junction.
  test_support::TempDir dir;
  const fs::path drive = dir.path();
  fs::create_directories(drive / "Real Programs");
  fs::create_directory_symlink(drive / "Real Programs", drive / "Programs");
  // The link on disk is called Programs, so this spelling also needs a lookup that ignores letter
  // case.
  test_support::EnvVar w6432("ProgramW6432", R"(C:\programs)");
  test_support::EnvVar files("ProgramFiles", std::nullopt);
  const fakes::TablePathOwners owners;
  EXPECT_TRUE(svc_state::require_program_files(drive, R"(C:\Real Programs\Q58 VPN)", owners).has_value());
  // The root has become C:\Real Programs, so a path still spelled through the link no longer lies
  // under it.
  EXPECT_FALSE(svc_state::require_program_files(drive, R"(C:\Programs\Q58 VPN)", owners).has_value());
}

TEST(PipeSecurity, DescriptorsAndTheirAccessList) {
  const auto run = svc_base::pipe_security(svc_state::kRunDirSddl);
  ASSERT_TRUE(run.has_value());
  const auto dacl = svc_base::require_dacl(*run);
  ASSERT_TRUE(dacl.has_value());
  // A protected list takes no entries from the parent folder, so the two counted below are the
  // whole list.
  EXPECT_TRUE(dacl->is_protected);
  EXPECT_EQ(dacl->entries.size(), 2u);

  // This text is valid and sets an owner, so it parses. The error comes from require_dacl, which
  // insists on a list.
  EXPECT_EQ(svc_base::require_dacl(*svc_base::pipe_security("O:SY")).error().message, "SDDL without DACL");
  // On Windows a null access list lets everyone in, so it has to be refused just like a missing
  // one.
  EXPECT_EQ(svc_base::require_dacl(*svc_base::pipe_security("D:NO_ACCESS_CONTROL")).error().message,
            "SDDL without DACL");
  EXPECT_FALSE(svc_base::pipe_security("D:P(A;;FA;;;SY").has_value());
}

// Reads the entry itself, without following a link. The mask drops the file type, so the result
// can be compared with plain modes such as 0700, and a path that cannot be read gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Makes only ProgramData and leaves the two folders below it to each test. run_ and run_windows_
// name the same folder, the first for looking at the disk and the second for the calls under test.
class RunFolder : public ::testing::Test {
 protected:
  RunFolder() { fs::create_directories(drive_ / "ProgramData"); }

  // Everything in ProgramData\Q58 VPN whose name starts with "run.untrusted-".
  std::vector<fs::path> moved_aside() const {
    std::vector<fs::path> out;
    // The iterator throws if this folder is missing, so call this only once the folder exists.
    for (const auto& entry : fs::directory_iterator(drive_ / "ProgramData/Q58 VPN"))
      if (entry.path().filename().string().starts_with("run.untrusted-")) out.push_back(entry.path());
    return out;
  }

  test_support::TempDir drive_;
  // Members are initialised in the order they are declared, so drive_ has to stay above this one.
  const fs::path run_ = drive_.path() / "ProgramData/Q58 VPN/run";
  const std::string run_windows_ = R"(C:\ProgramData\Q58 VPN\run)";
  platform::ManualClock clock_{1'765'000'000'123};
};

TEST_F(RunFolder, NewFoldersAreOwnerOnly) {
  ASSERT_TRUE(svc_state::ensure_run_dir(drive_.path(), run_windows_, clock_).has_value());
  EXPECT_TRUE(fs::is_directory(run_));
  EXPECT_EQ(mode_of(run_), 0700u);
  EXPECT_EQ(mode_of(run_.parent_path()), 0700u);
  // A second call finds both trusted and leaves them.
  ASSERT_TRUE(svc_state::ensure_run_dir(drive_.path(), run_windows_, clock_).has_value());
  EXPECT_TRUE(moved_aside().empty());
}

// A mode that is too wide does not make a folder of the running user untrusted. It is narrowed in
// place, and the file inside shows that the folder was not swapped for a new one.
TEST_F(RunFolder, TrustedFolderGetsItsRightsBack) {
  fs::create_directories(run_);
  ::chmod(run_.c_str(), 0777);
  std::ofstream(run_ / "killswitch.json") << "{}";
  ASSERT_TRUE(svc_state::ensure_run_dir(drive_.path(), run_windows_, clock_).has_value());
  EXPECT_EQ(mode_of(run_), 0700u);
  EXPECT_TRUE(fs::exists(run_ / "killswitch.json"));
  EXPECT_TRUE(moved_aside().empty());
}

TEST_F(RunFolder, UntrustedPathsAreMovedAsideAndReplaced) {
  struct Case {
    std::string_view name;
    bool needs_root;
    std::function<void(const fs::path& run, const fs::path& drive)> make;
  };
  const Case cases[] = {
      {"a link to a folder", false,
       [](const fs::path& run, const fs::path& drive) {
         fs::create_directories(drive / "Users/u/mine");
         fs::create_directory_symlink(drive / "Users/u/mine", run);
       }},
      {"a regular file", false, [](const fs::path& run, const fs::path&) { std::ofstream(run) << "x"; }},
      {"a dangling link", false,
       [](const fs::path& run, const fs::path& drive) { fs::create_symlink(drive / "nowhere", run); }},
      {"a folder of another user", true,
       [](const fs::path& run, const fs::path&) {
         fs::create_directory(run);
         ASSERT_EQ(::chown(run.c_str(), 4321, 4321), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    // The clock stands still, so each case leads to the same aside name. Clearing the folder frees
    // that name and makes the count of one below belong to this case alone.
    fs::remove_all(drive_ / "ProgramData/Q58 VPN");
    fs::create_directories(run_.parent_path());
    c.make(run_, drive_.path());
    ASSERT_TRUE(svc_state::secure_run_dir(drive_.path(), run_windows_, clock_).has_value());
    // symlink_status does not follow links, so a link to a folder left in place would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(run_)));
    EXPECT_EQ(mode_of(run_), 0700u);
    const auto aside = moved_aside();
    ASSERT_EQ(aside.size(), 1u);
    // The suffix is the clock's time in whole seconds: 1765000000123 milliseconds become
    // 1765000000.
    EXPECT_EQ(aside[0].filename(), "run.untrusted-1765000000");
    // What was there is kept, not followed: the link still points where it did.
    EXPECT_EQ(fs::symlink_status(aside[0]).type() == fs::file_type::symlink, c.name.find("link") != std::string::npos);
    if (c.name == "a link to a folder") EXPECT_NE(mode_of(drive_ / "Users/u/mine"), 0700u);  // never chmodded
  }
}

TEST_F(RunFolder, AnAsideNameInUseIsNeverReplaced) {
  fs::create_directories(run_.parent_path());
  std::ofstream(run_) << "x";
  // Takes the very name the fixed clock leads to. The call must then fail and leave the old file
  // where it was, since going on would mean overwriting something or using an untrusted path.
  fs::create_directories(run_.parent_path() / "run.untrusted-1765000000");
  const auto secured = svc_state::secure_run_dir(drive_.path(), run_windows_, clock_);
  ASSERT_FALSE(secured.has_value());
  EXPECT_TRUE(secured.error().message.starts_with(run_windows_ + ": untrusted and cannot be moved: "))
      << secured.error().message;
  EXPECT_TRUE(fs::is_regular_file(run_));
}

TEST_F(RunFolder, Failures) {
  // A drive root has no folder above it to secure.
  EXPECT_EQ(svc_state::ensure_run_dir(drive_.path(), R"(C:\)", clock_).error().message, R"(C:\: no parent)");
  // A missing folder above is not made: only the parent and the folder itself are.
  const auto deep = svc_state::secure_run_dir(drive_.path(), R"(C:\missing\a\run)", clock_);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, R"(C:\missing\a\run: No such file or directory (os error 2))");
  // A path that names no file of this machine.
  EXPECT_EQ(svc_state::secure_run_dir(drive_.path(), R"(\\srv\share\run)", clock_).error().message,
            R"(\\srv\share\run: The filename, directory name, or volume label syntax is incorrect. (os error 123))");
}

}  // namespace
