/*
 * Checks how a restart request travels from restart_process through the application's queue to the
 * relaunch. A request made on the main thread and one made on another thread leave different exit
 * requests behind, which run_pending returns. The last test drives app_run with recording fakes to
 * show that both routes end in one relaunch, after the exit handling.
 */
#include "desktop/program/restart.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "desktop/program/app.hpp"
#include "desktop/program/entry.hpp"
#include "fakes/recording_entry.hpp"
#include "platform/shell/shell.hpp"

namespace {

TEST(Restart, OnTheMainThreadTheLoopEndsForARestart) {
  program::App app;
  bool inside = false;
  ASSERT_TRUE(app.run_on_main_thread([&] {
    inside = app.on_main_thread();
    program::restart_process(app);
  }));
  const auto exit = app.run_pending();
  // A main-thread restart carries no exit code, only the flag, so a check for the restart code
  // alone would miss it.
  EXPECT_EQ(exit, (lib::ExitRequest{std::nullopt, true}));
  EXPECT_TRUE(inside);
  EXPECT_FALSE(app.on_main_thread());
  // Another application's queue is not this one's main thread.
  program::App other;
  // Starts as true so that the false expected below proves the posted work ran.
  bool other_inside = true;
  ASSERT_TRUE(other.run_on_main_thread([&] { other_inside = app.on_main_thread(); }));
  (void)other.run_pending();
  EXPECT_FALSE(other_inside);
}

TEST(Restart, ElsewhereTheRestartCodeMarksIt) {
  program::App app;
  // Joined here, so the request has been made before run_pending starts on this thread.
  std::thread([&] { program::restart_process(app); }).join();
  // The code passes the exit filter even while the window is being re-created.
  app.set_exit_filter([](const lib::ExitRequest& exit) { return exit.code.has_value(); });
  const auto exit = app.run_pending();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (lib::ExitRequest{program::kRestartExitCode, false}));
  EXPECT_TRUE(program::is_restart(*exit));
  // An ordinary exit code such as 0 must not be taken for a restart.
  EXPECT_FALSE(program::is_restart(lib::ExitRequest{0, false}));
}

TEST(Restart, EntryRelaunchesAfterTheExitHandling) {
  struct Case {
    std::string_view name;
    bool posted;  // asked for from posted work (the main thread) or from set-up
  };
  for (const Case c : {Case{"main thread", true}, Case{"elsewhere", false}}) {
    SCOPED_TRACE(c.name);
    platform::Shell shell;
    panic::Slot slot;
    std::vector<std::string> order;
    program::EntryHooks hooks;
    hooks.shell = &shell;
    hooks.panics = &slot;
    runtime::StartTime start_time;
    hooks.start_time = &start_time;
    auto framework = std::make_shared<fakes::RecordingFramework>();
    auto instances = std::make_shared<fakes::RecordingInstances>();
    hooks.framework = framework;
    hooks.instances = instances;
    hooks.prepare_app = [](program::App&) {};
    hooks.processes = std::make_shared<fakes::ScriptedProcesses>();
    hooks.reclaim = [](const std::filesystem::path&, bool) {};
    hooks.app_data_dir = [] { return std::optional<std::filesystem::path>(); };
    hooks.setup = [&](lib::AppHandle& app) -> std::expected<void, std::string> {
      if (c.posted) {
        (void)app.run_on_main_thread([&app] { program::restart_process(app); });
      } else {
        program::restart_process(app);
      }
      return {};
    };
    // This callback and the relaunch one append to the same list, so it shows their order as well
    // as their number: a second relaunch would add an entry and fail the comparison.
    framework->after_loop = [&](program::App&, const lib::ExitRequest&) { order.push_back("exit handling"); };
    instances->on_relaunch = [&](std::span<const std::string> args) {
      order.push_back("relaunch " + std::string(args.size() > 1 ? args[1] : ""));
    };
    const std::vector<std::string> args = {"tarvel_vpn.exe", "--minimized"};
    EXPECT_EQ(program::app_run(args, hooks), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"exit handling", "relaunch --minimized"}));
  }
}

}  // namespace
