// The real tarvel_vpn, started without a display on a platform root and data folder of the test's
// own, ends cleanly when a second start asks it to quit: under the sanitizers any use of the
// program's runtime after it stopped makes the exit status non-zero.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/window/deep_link.hpp"
#include "support/child_process.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::EnvVar;
using test_support::eventually;

TEST(ProgramExit, QuitFromASecondStartEndsTheProgramWithStatusZero) {
  test_support::TempDir dir;
  const auto runtime_dir = dir / "runtime";
  std::filesystem::create_directories(runtime_dir);
  ASSERT_EQ(::chmod(runtime_dir.c_str(), 0700), 0);
  EnvVar root("Q58_PLATFORM_ROOT", (dir / "platform").string());
  EnvVar appdata("APPDATA", (dir / "appdata").string());
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  EnvVar display("DISPLAY", std::nullopt);
  EnvVar wayland("WAYLAND_DISPLAY", std::nullopt);

  ChildProcess program(test_support::desktop_program_path(), {});
  ASSERT_NE(program.pid(), 0u);
  // Set-up notes the version near its end, after the system events' watchdog has started.
  const auto noted = dir / "appdata" / "com.q58game.vpn" / "last-version";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(noted) || !program.running(); }, 120s));
  ASSERT_TRUE(program.running());

  ChildProcess quit(test_support::desktop_program_path(), {std::string(window::kQuitArg)});
  ASSERT_NE(quit.pid(), 0u);
  const int handed = quit.reap();
  ASSERT_TRUE(WIFEXITED(handed)) << handed;
  EXPECT_EQ(WEXITSTATUS(handed), 0);

  ASSERT_TRUE(eventually([&] { return !program.running(); }, 120s));
  const int status = program.reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Asked to quit with nothing running, a start ends at once and starts nothing.
TEST(ProgramExit, QuitWithNothingRunningEndsAtOnce) {
  test_support::TempDir dir;
  const auto runtime_dir = dir / "runtime";
  std::filesystem::create_directories(runtime_dir);
  ASSERT_EQ(::chmod(runtime_dir.c_str(), 0700), 0);
  EnvVar root("Q58_PLATFORM_ROOT", (dir / "platform").string());
  EnvVar appdata("APPDATA", (dir / "appdata").string());
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  EnvVar display("DISPLAY", std::nullopt);
  EnvVar wayland("WAYLAND_DISPLAY", std::nullopt);

  ChildProcess quit(test_support::desktop_program_path(), {std::string(window::kQuitArg)});
  ASSERT_NE(quit.pid(), 0u);
  const int status = quit.reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "appdata" / "com.q58game.vpn" / "last-version"));
}

// The libraries a process has mapped, read from /proc.
std::string mapped_files(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The toolkit is a module the program opens only for a start that goes on to its window: a full
// start maps it (and so found every symbol it needs in the program), the proxy guards never do.
TEST(ProgramExit, OnlyAStartThatGoesOnToItsWindowMapsTheToolkit) {
  test_support::TempDir dir;
  const auto runtime_dir = dir / "runtime";
  std::filesystem::create_directories(runtime_dir);
  ASSERT_EQ(::chmod(runtime_dir.c_str(), 0700), 0);
  EnvVar root("Q58_PLATFORM_ROOT", (dir / "platform").string());
  EnvVar appdata("APPDATA", (dir / "appdata").string());
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  EnvVar display("DISPLAY", std::nullopt);
  EnvVar wayland("WAYLAND_DISPLAY", std::nullopt);

  ChildProcess program(test_support::desktop_program_path(), {});
  ASSERT_NE(program.pid(), 0u);
  const auto noted = dir / "appdata" / "com.q58game.vpn" / "last-version";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(noted) || !program.running(); }, 120s));
  ASSERT_TRUE(program.running());
  const std::string full = mapped_files(program.pid());
  EXPECT_NE(full.find("q58-toolkit.so"), std::string::npos);
  EXPECT_NE(full.find("libwebkit2gtk"), std::string::npos);

  // Guards over the running program: the program's own watchdog mode, and the guard executable a
  // connection starts, which loads none of the program's network or session-bus libraries either.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string_view> absent;
  };
  const std::vector<std::string_view> toolkit = {"q58-toolkit.so", "libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"};
  std::vector<std::string_view> small = toolkit;
  small.insert(small.end(), {"libcurl", "libssl", "libgio-2.0", "libglib-2.0", "libpng", "libzip", "libbrotli"});
  const Case cases[] = {{"tarvel_vpn", test_support::desktop_program_path(), toolkit},
                        {"q58-proxy-guard", test_support::proxy_guard_program_path(), small}};
  std::vector<std::unique_ptr<ChildProcess>> guards;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& guard = *guards.emplace_back(std::make_unique<ChildProcess>(
        c.path, std::vector<std::string>{"--proxy-watchdog=" + std::to_string(program.pid())}));
    ASSERT_NE(guard.pid(), 0u);
    // Mapped once it waits: its maps name its file and stay as they are while it waits.
    const std::string file = std::filesystem::path(c.path).filename().string();
    ASSERT_TRUE(eventually([&] { return mapped_files(guard.pid()).find(file) != std::string::npos; }, 60s));
    const std::string guarding = mapped_files(guard.pid());
    for (const std::string_view library : c.absent) {
      SCOPED_TRACE(library);
      EXPECT_EQ(guarding.find(library), std::string::npos);
    }
    EXPECT_TRUE(guard.running());
  }

  ChildProcess quit(test_support::desktop_program_path(), {std::string(window::kQuitArg)});
  ASSERT_NE(quit.pid(), 0u);
  (void)quit.reap();
  ASSERT_TRUE(eventually([&] { return !program.running(); }, 120s));
  (void)program.reap();
  // The guards end with the program they watched.
  for (auto& guard : guards) {
    ASSERT_TRUE(eventually([&] { return !guard->running(); }, 60s));
    const int status = guard->reap();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
