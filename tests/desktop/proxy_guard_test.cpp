// The guard for real: the guard executable, and tarvel_vpn, started with --proxy-watchdog= on a
// platform root of the test's own give the system proxy back when the process they watch is
// killed; both serve --cleanup-proxy alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/model/proxy_marker.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/wininet.hpp"
#include "support/child_process.hpp"
#include "support/env_var.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::ChildProcess;
using test_support::EnvVar;

// The two executables that serve the guard's modes.
struct Program {
  // Goes into the trace of a failure, to tell which executable it came from; path is what gets
  // started.
  const char* name;
  std::string path;
};
// The two tests that loop over this list run in full for both executables; the test of refused
// command lines takes the guard's path alone.
std::vector<Program> guard_programs() {
  return {{"q58-proxy-guard", test_support::proxy_guard_program_path()},
          {"tarvel_vpn", test_support::desktop_program_path()}};
}

// Builds by hand what a running owner leaves behind (proxy settings, marker, run-once entry),
// kills the owner and compares the settings with the ones before. It is a function so that it can
// run once per executable: an ASSERT that fails returns from here only, and the caller's loop goes
// on with the next program.
void killing_the_owner_gives_the_previous_settings_back(const std::string& program) {
  test_support::TempDir dir;
  // The guard has to work on the same root and APPDATA as the test, so both are set before the
  // host is made and before the child starts. The directory is declared first and therefore
  // outlives them.
  EnvVar root("Q58_PLATFORM_ROOT", (dir / "platform").string());
  EnvVar appdata("APPDATA", (dir / "appdata").string());
  EnvVar display("DISPLAY", std::nullopt);
  EnvVar wayland("WAYLAND_DISPLAY", std::nullopt);

  auto registry = std::make_shared<const platform::Registry>(platform::Registry::for_platform_root());
  auto host = engine::system_proxy_host();
  // The settings before the takeover (a PAC address), then the proxy on the owner's server.
  const platform::PerConnOption before[] = {{platform::kPerConnFlags, std::uint32_t{5}},
                                            {platform::kPerConnAutoconfigUrl, std::string("http://wpad/wpad.dat")}};
  ASSERT_TRUE(platform::apply_wininet_proxy_options(*host->wininet, before).has_value());
  // Read back instead of built by hand: the marker then holds the settings in the form the engine
  // reads, and the last comparison sets one such read against another.
  const auto previous = engine::read_wininet_proxy(*host, platform::kPerConnFlags);
  ASSERT_TRUE(previous.has_value());
  const std::string server = "127.0.0.1:18080";
  // In WinINet's flags 5 is direct (1) plus a PAC address (4), and 3 is direct (1) plus a proxy
  // server (2), so the takeover changes the flags as well as the server.
  const platform::PerConnOption on[] = {{platform::kPerConnFlags, std::uint32_t{3}},
                                        {platform::kPerConnProxyServer, server}};
  ASSERT_TRUE(platform::apply_wininet_proxy_options(*host->wininet, on).has_value());

  ChildProcess owner("/bin/sleep", {"60"});
  // A pid of 0 must not get further: kill(0, SIGKILL) below would signal the test's whole process
  // group.
  ASSERT_NE(owner.pid(), 0u);
  const auto run_dir = dir / "appdata" / "com.q58game.vpn" / "run";
  // An ofstream creates the file but not its directories, and without them the marker would be
  // missing with no error raised here.
  std::filesystem::create_directories(run_dir);
  // The start time goes with the pid because the system may give the pid of an ended process to a
  // new one.
  const model::ProxyMarker marker{
      .server = server, .pid = owner.pid(), .started = engine::process_start_time(owner.pid()), .previous = *previous};
  // The stream is a temporary, closed at the end of this statement, so the marker is complete on
  // disk before the guard starts.
  std::ofstream(run_dir / "sysproxy.owner", std::ios::binary) << model::write_proxy_marker(marker);
  // Without this entry the last check, that the value is gone, would also pass for a guard that
  // leaves the registry alone.
  engine::set_proxy_cleanup_runonce(*host, true);

  ChildProcess guard(program, {"--proxy-watchdog=" + std::to_string(owner.pid())});
  ASSERT_NE(guard.pid(), 0u);
  // Whether the guard watches already or starts after the end, the outcome is the same.
  ASSERT_EQ(::kill(static_cast<pid_t>(owner.pid()), SIGKILL), 0);
  // A killed child stays a zombie, its pid still in use, until its parent waits for it, and a
  // watcher could take it for alive. So the owner is reaped before the test waits for the guard.
  owner.reap();
  const int status = guard.reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const auto after = engine::read_wininet_proxy(*host, platform::kPerConnFlags);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *previous);
  // Equality alone would also hold if both reads were wrong in the same way, so the flags and the
  // address are checked against the values written at the start.
  EXPECT_EQ(after->flags, 5u);
  EXPECT_EQ(after->autoconfigUrl, "http://wpad/wpad.dat");
  EXPECT_EQ(platform::read_system_proxy_server(*registry), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(run_dir / "sysproxy.owner"));
  auto key =
      platform::open_registry_key(*registry, platform::RootKey::CurrentUser, engine::kRunOnceKey, platform::kKeyRead);
  // The key itself has to open, so that the file-not-found below speaks of the value and not of a
  // missing key.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(platform::read_registry_value(*key, engine::kProxyCleanupValue).error().code, platform::kErrorFileNotFound);
}

// The counterpart: the same kind of marker, but its owner lives through the clean-up, so the
// takeover has to stay as it is.
void a_living_owner_keeps_its_proxy(const std::string& program) {
  test_support::TempDir dir;
  EnvVar root("Q58_PLATFORM_ROOT", (dir / "platform").string());
  EnvVar appdata("APPDATA", (dir / "appdata").string());
  EnvVar display("DISPLAY", std::nullopt);
  EnvVar wayland("WAYLAND_DISPLAY", std::nullopt);

  auto host = engine::system_proxy_host();
  const platform::PerConnOption on[] = {{platform::kPerConnFlags, std::uint32_t{3}},
                                        {platform::kPerConnProxyServer, std::string("127.0.0.1:18080")}};
  ASSERT_TRUE(platform::apply_wininet_proxy_options(*host->wininet, on).has_value());
  ChildProcess owner("/bin/sleep", {"60"});
  const auto run_dir = dir / "appdata" / "com.q58game.vpn" / "run";
  std::filesystem::create_directories(run_dir);
  const model::ProxyMarker marker{.server = "127.0.0.1:18080",
                                  .pid = owner.pid(),
                                  .started = engine::process_start_time(owner.pid()),
                                  .previous = std::nullopt};
  std::ofstream(run_dir / "sysproxy.owner", std::ios::binary) << model::write_proxy_marker(marker);

  // The clean-up mode at logon, while the owner still runs, changes nothing.
  ChildProcess cleanup(program, {"--cleanup-proxy"});
  // Waits for the clean-up to end, so the checks below see its final state; leaving a living owner
  // alone counts as success, exit code 0.
  const int status = cleanup.reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(run_dir / "sysproxy.owner"));
  EXPECT_EQ(platform::read_system_proxy_server(*host->registry), "127.0.0.1:18080");
}

TEST(ProxyGuardProgram, KillingTheOwnerGivesThePreviousSettingsBack) {
  for (const auto& program : guard_programs()) {
    SCOPED_TRACE(program.name);
    killing_the_owner_gives_the_previous_settings_back(program.path);
  }
}

TEST(ProxyGuardProgram, ALivingOwnerKeepsItsProxy) {
  for (const auto& program : guard_programs()) {
    SCOPED_TRACE(program.name);
    a_living_owner_keeps_its_proxy(program.path);
  }
}

// The guard executable serves its two modes only: any other command line changes nothing and
// fails, where the program would go on to its window.
TEST(ProxyGuardProgram, TheGuardRefusesOtherCommandLines) {
  test_support::TempDir dir;
  EnvVar root("Q58_PLATFORM_ROOT", (dir / "platform").string());
  EnvVar appdata("APPDATA", (dir / "appdata").string());
  auto host = engine::system_proxy_host();
  const platform::PerConnOption on[] = {{platform::kPerConnFlags, std::uint32_t{3}},
                                        {platform::kPerConnProxyServer, std::string("127.0.0.1:18080")}};
  ASSERT_TRUE(platform::apply_wininet_proxy_options(*host->wininet, on).has_value());
  const auto run_dir = dir / "appdata" / "com.q58game.vpn" / "run";
  std::filesystem::create_directories(run_dir);
  // An owner that is gone: a guard or a clean-up would give the proxy back.
  const model::ProxyMarker marker{
      .server = "127.0.0.1:18080", .pid = 0, .started = std::nullopt, .previous = std::nullopt};
  std::ofstream(run_dir / "sysproxy.owner", std::ios::binary) << model::write_proxy_marker(marker);

  // Near misses of the two modes: no argument, an empty pid, a pid with a letter after it (12a
  // must not be read as 12), a value where the clean-up takes none, and a different option.
  const std::vector<std::vector<std::string>> lines = {
      {}, {"--proxy-watchdog="}, {"--proxy-watchdog=12a"}, {"--cleanup-proxy=1"}, {"--minimized"}};
  for (const auto& args : lines) {
    // front() on an empty list is undefined, so the line without arguments gets a name of its own.
    SCOPED_TRACE(args.empty() ? std::string("(none)") : args.front());
    ChildProcess guard(test_support::proxy_guard_program_path(), args);
    const int status = guard.reap();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The lines share one platform root, so the state is checked after each run; the trace then
    // names the line that changed it.
    EXPECT_TRUE(std::filesystem::exists(run_dir / "sysproxy.owner"));
    EXPECT_EQ(platform::read_system_proxy_server(*host->registry), "127.0.0.1:18080");
  }
}

}  // namespace
