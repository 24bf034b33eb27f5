/*
 * Runs engine::exit_cleanup to its end and checks what it leaves behind: the proxy and its marker
 * when no service is set up, otherwise the requests a fake service received, the log lines and the
 * kill_switch_active flag. Every test prepares the app of the shared fixture first, because the
 * cleanup reads its settings and service environment from there. With a service the expected order
 * is hello, stop, then the lift of the kill switch, and a refused step is logged.
 */
#include "desktop/engine/exit_fallback.hpp"

#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/disconnect_env.hpp"
#include "support/windows_drive.hpp"

namespace {

using test_support::FakeService;

class ExitFallback : public test_support::DisconnectEnv {
 protected:
  // Both settings move together, so strict(false) also turns the plain kill switch setting off.
  // The non-strict rows still expect a lift, since kill_switch_active is true there.
  void strict(bool on) {
    auto s = app->settings.write();
    s->killSwitch = on;
    s->strictKillSwitch = on;
  }
};

TEST_F(ExitFallback, WithoutServiceTheFallbackOnlyReclaimsTheProxy) {
  proxy_on("127.0.0.1:10809");
  leave_marker("127.0.0.1:10809", std::nullopt);

  run(engine::exit_cleanup(app, run_dir()));

  EXPECT_EQ(proxy_in_force(), std::nullopt);
  EXPECT_FALSE(marker_exists());
  EXPECT_FALSE(runonce_exists());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ExitFallback, TheFallbackLogsEachFailedStepAndKeepsTheStrictKillSwitch) {
  struct Case {
    std::string_view name;
    bool strict;
    std::optional<FakeService::Step> stop;
    std::optional<FakeService::Step> lift;
    std::vector<std::string> sent;
    std::vector<std::string> log;
    // True for two different reasons: the strict setting keeps the switch on, or the service
    // refused the lift. The flag falls only in the rows where the lift went through.
    bool active_after;
  };
  // The code and the message come back as the tail of the log line, "io busy".
  const json::Value refused = {{"ok", false}, {"code", "io"}, {"message", "busy"}};
  const Case cases[] = {
      {"all well", false, std::nullopt, std::nullopt, {"hello", "stop", "kill_switch off"}, {}, false},
      {"strict kill switch stays", true, std::nullopt, std::nullopt, {"hello", "stop"}, {}, true},
      {"failed stop still lifts",
       false,
       FakeService::answer(refused),
       std::nullopt,
       {"hello", "stop", "kill_switch off"},
       {"Служба не остановила туннель при выходе: io busy"},
       false},
      {"failed lift",
       false,
       std::nullopt,
       FakeService::answer(refused),
       {"hello", "stop", "kill_switch off"},
       {"Kill switch не снят при выходе: io busy"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    // Each row gets its own root, manager and socket, so commands_sent sees the requests of that
    // row alone.
    app->service_session->env.manager = std::make_shared<platform::FileServiceManager>(root.path());
    app->service_session->env.socket = fake.socket();
    if (c.stop) fake.script("stop", *c.stop);
    if (c.lift) fake.script("kill_switch", *c.lift);
    strict(c.strict);
    app->kill_switch_active.store(true);
    app->runtime->log_ring.lock()->clear();

    run(engine::exit_cleanup(app, run_dir()));

    EXPECT_EQ(commands_sent(fake), c.sent);
    EXPECT_EQ(log_lines(), c.log);
    EXPECT_EQ(app->kill_switch_active.load(), c.active_after);
  }
}

// The service exempts from the kill switch only a Windows path in its install folder.
TEST_F(ExitFallback, TheLiftNamesThisProgramInWindowsForm) {
  test_support::WindowsDrive drive;
  app->machine = drive.machine();
  const auto exe = drive.drive_root() / "Program Files" / "Q58 VPN" / "tarvel_vpn.exe";
  app->service_session->env.own_executable = exe.string();
  FakeService& fake = running_service();
  run(engine::exit_cleanup(app, run_dir()));
  EXPECT_EQ(commands_sent(fake), (std::vector<std::string>{"hello", "stop", "kill_switch off"}));
  // The last request is the lift, as the order checked just above shows.
  EXPECT_EQ(fake.all_requests().back()["clientExe"], R"(C:\Program Files\Q58 VPN\tarvel_vpn.exe)");
}

TEST_F(ExitFallback, AnUnreachableServiceIsLoggedAndNothingIsSent) {
  FakeService& fake = running_service();
  // The table names another process than the one serving the pipe.
  fake.register_running(1);
  run(engine::exit_cleanup(app, run_dir()));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the prefix is compared, because the pid that follows it is that of a real process.
  EXPECT_TRUE(lines[0].starts_with("Служба недоступна при выходе: service_untrusted pipe pid ")) << lines[0];
  EXPECT_TRUE(fake.all_requests().empty());
}

}  // namespace
