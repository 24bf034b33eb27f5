// The real tarvel_vpn started on a display from a folder that holds the program alone: its toolkit
// module is not beside it, so no window can open. The start must end and say so before it takes
// anything, not run on unseen with no window and no tray.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/gtk/gtk_loop.hpp"
#include "platform/gtk/toolkit.hpp"
#include "support/child_process.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/real_limit.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::EnvVar;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Processes, zombies included, that run the given file.
int processes_running(const std::filesystem::path& program) {
  int found = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable && exe == program) ++found;
  }
  return found;
}

TEST(ProgramStart, WithADisplayAMissingToolkitEndsTheStartNamingTheModule) {
  if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
  test_support::TempDir dir;
  const auto bin = dir / "bin";
  const auto program = bin / "tarvel_vpn";
  const auto runtime_dir = dir / "runtime";
  const auto data_dir = dir / "appdata" / "com.q58game.vpn";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(runtime_dir);
  ASSERT_EQ(::chmod(runtime_dir.c_str(), 0700), 0);
  std::filesystem::copy_file(test_support::desktop_program_path(), program);
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  EnvVar appdata("APPDATA", (dir / "appdata").string());
  EnvVar root("Q58_PLATFORM_ROOT", (dir / "platform").string());
  ASSERT_TRUE(platform::gtk::session_names_display());

  // A start that runs on unseen never ends; a slow machine only makes the end late. The wait is the
  // shared real limit, so a busy machine fails nothing and a start left running fails by name.
  const auto output = dir / "output.txt";
  test_support::ChildProcess tarvel(program.string(), {}, output.string());
  ASSERT_NE(tarvel.pid(), 0u);
  const bool ended = test_support::eventually([&] { return !tarvel.running(); }, test_support::kRealLimit);
  const int status = tarvel.reap();
  ASSERT_TRUE(ended) << "still running after " << test_support::kRealLimit.count() << " ms: " << read_file(output);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string said = read_file(output);
  EXPECT_NE(said.find((bin / std::string(platform::gtk::kToolkitModule)).string()), std::string::npos) << said;
  EXPECT_NE(said.find("cannot open shared object file"), std::string::npos) << said;

  EXPECT_EQ(processes_running(program), 0);
  // It ended before it became the running instance and before set-up touched its data.
  EXPECT_FALSE(std::filesystem::exists(runtime_dir / "q58vpn.sock"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "run"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "logs"));
}

}  // namespace
