/*
 * Checks what the program cleans up on exit, at session end and on a restart command, and how long
 * it may take. The first fixture moves time by hand against a fake service, so each limit is
 * tested just below its value and then at it. The second runs the same cleanup on a real runtime
 * and system clock, in a temporary directory, and judges it by the files, state flags and exit
 * requests left behind.
 */
#include "desktop/program/exit_cleanup.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "desktop/commands/connection_commands.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/program/restart.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/log_sink.hpp"
#include "fakes/recording_app_handle.hpp"
#include "support/disconnect_env.hpp"
#include "support/stop_unless.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeService;

// Tests here start a cleanup, advance the clock and then spin until the work that has come due is
// finished. Advancing alone doesn't show that the coroutine has completed.
class ExitCleanup : public test_support::DisconnectEnv {
 protected:
  // The engine lock taken by a "connect" that never lets go.
  void hold_engine_lock() {
    // State and destination are passed as parameters, not captured: a coroutine's parameters live
    // in its frame, while captures would die with the temporary lambda.
    run([](std::shared_ptr<state::AppState> app,
           std::optional<state::EngineLock::Guard>& out) -> asio::awaitable<void> {
      auto locking = state::lock_engine(*app->runtime);
      out.emplace(co_await std::move(locking));
    }(app, held));
  }

  // Keeps the guard alive after the coroutine that took it has returned. As a member of the
  // derived class it is destroyed before the base fixture's members.
  std::optional<state::EngineLock::Guard> held;
};

TEST_F(ExitCleanup, AHangingDisconnectGivesWayToTheFallbackAfterSixSeconds) {
  FakeService& fake = running_service();
  // Looks like a live session: owned tunnel, kill switch both wanted and active, and a marker
  // naming the proxy in force. The fallback has to undo all of it.
  app->service_tunnel_owned.store(true);
  app->kill_switch_active.store(true);
  app->kill_switch_wanted.store(true);
  proxy_on("127.0.0.1:10809");
  leave_marker("127.0.0.1:10809", std::nullopt);
  hold_engine_lock();

  auto done = start(program::exit_with_fallback(app, run_dir()));
  // At 5900 ms the ordinary disconnect is still waiting for the engine lock, so it hasn't
  // contacted the service. The next 100 ms reach the six-second limit.
  advance(5900ms);
  EXPECT_EQ(fake.connections(), 0u);
  EXPECT_TRUE(log_lines().empty());
  advance(100ms);
  spin_until([&] { return *done; });

  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"Отключение не успело до выхода — снимаю прокси и kill switch в обход"});
  // A session of its own, without the lock and without adopting the tunnel.
  EXPECT_EQ(commands_sent(fake), (std::vector<std::string>{"hello", "stop", "kill_switch off"}));
  // The last request is the "kill_switch off" checked just above.
  const auto lift = fake.all_requests().back();
  EXPECT_EQ(lift["clientExe"].get<std::string>(), std::string(test_support::kDisconnectExe));
  EXPECT_EQ(lift["strict"], false);
  EXPECT_FALSE(app->service_tunnel_owned.load());
  EXPECT_FALSE(app->kill_switch_wanted.load());
  EXPECT_FALSE(app->kill_switch_active.load());
  EXPECT_FALSE(marker_exists());
  EXPECT_EQ(proxy_in_force(), std::nullopt);
}

TEST_F(ExitCleanup, OnExitAHangingFallbackIsDroppedFiveSecondsAfterItBegan) {
  FakeService& fake = running_service();
  // With the lock held and "hello" unanswered, both the ordinary disconnect and the fallback hang,
  // so the two limits run one after the other: 6 s + 5 s = 11 s in all.
  fake.script("hello", FakeService::silence());
  proxy_on("127.0.0.1:10809");
  leave_marker("127.0.0.1:10809", std::nullopt);
  hold_engine_lock();

  auto done = start(program::exit_with_fallback(app, run_dir()));
  advance(6000ms);
  // The proxy comes back before the service is asked; the silent service holds the rest.
  spin_until([&] { return !marker_exists(); });
  EXPECT_EQ(proxy_in_force(), std::nullopt);
  // The five seconds count from the fallback's start: 6000 + 4900 = 10900 ms is still too early,
  // and 11000 ms ends it.
  advance(4900ms);
  EXPECT_FALSE(*done);
  advance(100ms);
  spin_until([&] { return *done; });
}

TEST_F(ExitCleanup, AtSessionEndAHangingCleanupIsDroppedAfterThreeSeconds) {
  FakeService& fake = running_service();
  // The engine lock is free here, so the silent service is what stalls the cleanup.
  fake.script("hello", FakeService::silence());
  auto done = start(program::session_end_cleanup(app, run_dir()));
  advance(2900ms);
  EXPECT_FALSE(*done);
  advance(100ms);
  spin_until([&] { return *done; });
  // No line about a fallback: session end has one three-second limit and then simply stops
  // waiting.
  EXPECT_TRUE(log_lines().empty());
}

// --- The run loop's end and the restart command, on a real runtime ---

class ProgramEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    app->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::SystemClock>());
    app->data_dir = dir.path();
    // The directory must exist first, since opening an ofstream doesn't create it. The
    // boot-pending file is the tests' witness: cleanup removes it, so its presence afterwards
    // means no cleanup ran.
    std::filesystem::create_directories(dir / "run");
    // No service table: nothing to reach.
    app->service_session->env.manager = std::make_shared<platform::FileServiceManager>(dir / "scm");
    std::ofstream(dir / "run" / "boot-pending") << "1";
  }

  // The context holds a pointer to the cell, so the cell must outlive the command. Callers keep it
  // on the stack and wait for the answer.
  state::Context context(const lib::AppHandleCell& cell) const {
    state::Context ctx;
    ctx.state = app;
    ctx.handles = &cell;
    return ctx;
  }

  runtime::Runtime rt;
  test_support::TempDir dir;
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
};

TEST_F(ProgramEnd, TheLoopsEndMarksTheProgramExitingAndCleansUp) {
  fakes::RecordingAppHandle handle;
  // The exit handler finds the state through the handle; without this call it does nothing, as a
  // later test shows.
  handle.manage(app);
  program::on_run_loop_exit(handle, rt);
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "boot-pending"));
  EXPECT_TRUE(app->exiting.load());
  EXPECT_EQ(app->connect_seq.load(), 2u);  // the exit's and the disconnect's own
  EXPECT_EQ(app->engine_generation.load(), 2u);
  EXPECT_TRUE(app->stop_signal.get());
  EXPECT_EQ(state::connection_status_snapshot(*app->runtime).status, connection_status::ConnectionState::disconnected);
}

TEST_F(ProgramEnd, TheLogsBufferedLinesReachTheFileBeforeTheProcessEnds) {
  for (const bool session_end : {false, true}) {
    SCOPED_TRACE(session_end ? "the session's end" : "the loop's end");
    state::open_log(*app->runtime, dir.path());
    state::log_app_line(*app->runtime, "последняя строка");
    if (session_end) {
      program::run_session_end_cleanup(rt, app, dir / "run");
    } else {
      fakes::RecordingAppHandle handle;
      handle.manage(app);
      program::on_run_loop_exit(handle, rt);
    }
    // Read before the log is reset below, so that closing the file can't be what brings the line
    // to disk.
    std::ifstream in(dir / "logs" / "q58.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("последняя строка"), std::string::npos) << text;
    // Closes the log before its directory is deleted. The second pass then starts without a file
    // and can't pass on the line written by the first.
    app->runtime->log_file.lock()->reset();
    std::filesystem::remove_all(dir / "logs");
  }
}

TEST_F(ProgramEnd, WithoutStateTheLoopsEndDoesNothing) {
  fakes::RecordingAppHandle handle;
  program::on_run_loop_exit(handle, rt);
  EXPECT_TRUE(std::filesystem::exists(dir / "run" / "boot-pending"));
  EXPECT_FALSE(app->exiting.load());
}

TEST_F(ProgramEnd, RestartWritesTheResumeMarkerOnlyWhileConnected) {
  // An attempt still in progress counts as well: "connecting" expects the marker just as
  // "connected" does.
  struct Case {
    std::string_view name;
    connection_status::ConnectionState status;
    bool marker;
  };
  for (const Case c : {Case{"connected", connection_status::ConnectionState::connected, true},
                       Case{"connecting", connection_status::ConnectionState::connecting, true},
                       Case{"disconnected", connection_status::ConnectionState::disconnected, false},
                       Case{"error", connection_status::ConnectionState::error, false}}) {
    SCOPED_TRACE(c.name);
    // Undoes the previous pass: its resume marker would fail the "disconnected" case, and its
    // cleanup has already removed boot-pending.
    std::filesystem::remove(dir / "resume-after-update");
    std::ofstream(dir / "run" / "boot-pending") << "1";
    app->runtime->connection_status.write()->status = c.status;
    auto handle = std::make_shared<fakes::RecordingAppHandle>();
    handle->manage(program::program_restart());
    lib::AppHandleCell cell;
    cell.set(handle);
    const std::int64_t before = app->runtime->clock->now_ms();

    auto answer =
        test_support::get_within(asio::co_spawn(rt.executor(), commands::restart_app(context(cell)), asio::use_future));

    EXPECT_EQ(answer, invoke::Answer("null"));
    EXPECT_FALSE(std::filesystem::exists(dir / "run" / "boot-pending"));
    EXPECT_TRUE(app->exiting.load());
    // Stops the test if the marker is missing, because stoll throws on the empty text that would
    // be read.
    ASSERT_EQ(std::filesystem::exists(dir / "resume-after-update"), c.marker);
    if (c.marker) {
      std::ifstream in(dir / "resume-after-update");
      std::string text;
      in >> text;
      const std::int64_t written = std::stoll(text);
      EXPECT_GE(written, before);
      EXPECT_LE(written, app->runtime->clock->now_ms());
      // stoll stops at the first non-digit, so "123abc" would pass the range checks as 123.
      // Comparing the text again rules that out.
      EXPECT_EQ(text, std::to_string(written));
    }
    // Posted to the main thread; run there, it restarts.
    EXPECT_TRUE(handle->exit_requests().empty());
    EXPECT_EQ(handle->run_main_thread(), 1);
    ASSERT_EQ(handle->exit_requests().size(), 1u);
    EXPECT_TRUE(program::is_restart(handle->exit_requests()[0]));
  }
}

TEST_F(ProgramEnd, ARestartThatCannotBePostedIsMadeAtOnce) {
  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  handle->manage(program::program_restart());
  // The main thread refuses the task, so the exit request must appear without run_main_thread
  // being called.
  handle->refuse_main_thread_with = "no loop";
  lib::AppHandleCell cell;
  cell.set(handle);
  auto answer =
      test_support::get_within(asio::co_spawn(rt.executor(), commands::restart_app(context(cell)), asio::use_future));
  EXPECT_EQ(answer, invoke::Answer("null"));
  EXPECT_EQ(handle->exit_requests(), (std::vector<lib::ExitRequest>{{program::kRestartExitCode, false}}));
}

// No restart is registered with the handle, so the command still answers and cleans up, but posts
// no task and requests no exit.
TEST_F(ProgramEnd, WithoutTheProgramsRestartTheCommandOnlyCleansUp) {
  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  lib::AppHandleCell cell;
  cell.set(handle);
  auto answer =
      test_support::get_within(asio::co_spawn(rt.executor(), commands::restart_app(context(cell)), asio::use_future));
  EXPECT_EQ(answer, invoke::Answer("null"));
  EXPECT_TRUE(app->exiting.load());
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "boot-pending"));
  EXPECT_EQ(handle->run_main_thread(), 0);
  EXPECT_TRUE(handle->exit_requests().empty());
}

}  // namespace
