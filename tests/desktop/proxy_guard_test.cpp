// The guard for real: tarvel_vpn started with --proxy-watchdog= on a platform root of the test's
// own gives the system proxy back when the process it watches is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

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

TEST(ProxyGuardProgram, KillingTheOwnerGivesThePreviousSettingsBack) {
  test_support::TempDir dir;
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
  const auto previous = engine::read_wininet_proxy(*host, platform::kPerConnFlags);
  ASSERT_TRUE(previous.has_value());
  const std::string server = "127.0.0.1:18080";
  const platform::PerConnOption on[] = {{platform::kPerConnFlags, std::uint32_t{3}},
                                        {platform::kPerConnProxyServer, server}};
  ASSERT_TRUE(platform::apply_wininet_proxy_options(*host->wininet, on).has_value());

  ChildProcess owner("/bin/sleep", {"60"});
  ASSERT_NE(owner.pid(), 0u);
  const auto run_dir = dir / "appdata" / "com.q58game.vpn" / "run";
  std::filesystem::create_directories(run_dir);
  const model::ProxyMarker marker{
      .server = server, .pid = owner.pid(), .started = engine::process_start_time(owner.pid()), .previous = *previous};
  std::ofstream(run_dir / "sysproxy.owner", std::ios::binary) << model::write_proxy_marker(marker);
  engine::set_proxy_cleanup_runonce(*host, true);

  ChildProcess guard(test_support::desktop_program_path(), {"--proxy-watchdog=" + std::to_string(owner.pid())});
  ASSERT_NE(guard.pid(), 0u);
  // Whether the guard watches already or starts after the end, the outcome is the same.
  ASSERT_EQ(::kill(static_cast<pid_t>(owner.pid()), SIGKILL), 0);
  owner.reap();
  const int status = guard.reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const auto after = engine::read_wininet_proxy(*host, platform::kPerConnFlags);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *previous);
  EXPECT_EQ(after->flags, 5u);
  EXPECT_EQ(after->autoconfigUrl, "http://wpad/wpad.dat");
  EXPECT_EQ(platform::read_system_proxy_server(*registry), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(run_dir / "sysproxy.owner"));
  auto key =
      platform::open_registry_key(*registry, platform::RootKey::CurrentUser, engine::kRunOnceKey, platform::kKeyRead);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(platform::read_registry_value(*key, engine::kProxyCleanupValue).error().code, platform::kErrorFileNotFound);
}

TEST(ProxyGuardProgram, ALivingOwnerKeepsItsProxy) {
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
  ChildProcess cleanup(test_support::desktop_program_path(), {"--cleanup-proxy"});
  const int status = cleanup.reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(run_dir / "sysproxy.owner"));
  EXPECT_EQ(platform::read_system_proxy_server(*host->registry), "127.0.0.1:18080");
}

}  // namespace
