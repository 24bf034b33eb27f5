/*
 * Checks what a panic leaves behind. The hook writes one redacted line to the log, forces a
 * reclaim of the run folder and then calls the hook that was there before. The fixture puts that
 * hook into its own slot and records the last two steps, while panics come from direct calls,
 * spawned tasks, blocking jobs and command tasks. The remaining tests take the log writer, the
 * panic text, the slot and the terminate handler one by one.
 */
#include "desktop/program/crash_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "desktop/commands/commands.hpp"
#include "desktop/program/launch_args.hpp"
#include "desktop/runtime/panic.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/log_sink.hpp"
#include "fakes/recording_reclaim.hpp"
#include "platform/base/clock.hpp"
#include "support/env_var.hpp"
#include "support/stop_unless.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::EnvVar;
using test_support::TempDir;

// A missing file reads as empty text. Binary mode keeps the line breaks as they were written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// APPDATA in a temporary folder with the data folder's logs inside, and the program's panic hook
// in a slot of the test's own, the hook before it recorded.
class PanicHook : public ::testing::Test {
 protected:
  // The order of these members matters: the variable and both paths are initialised from dir.
  TempDir dir;
  EnvVar appdata{"APPDATA", dir.path().string()};
  fs::path data = dir / "com.q58game.vpn";
  fs::path log = data / "logs" / "q58.log";
  fakes::RecordingReclaim reclaim;
  panic::Slot slot;
  std::vector<panic::Info> previous;
  std::vector<std::size_t> reclaims_before_previous;

  PanicHook() {
    fs::create_directories(data / "logs");
    // The folder lookup is handed over as a function and called at the time of the panic, so a
    // test can still change the environment after construction.
    slot.set(program::panic_hook(program::app_data_dir, reclaim.fn(), [this](const panic::Info& info) {
      // The previous hook runs last: the restore is done by then.
      reclaims_before_previous.push_back(reclaim.calls().size());
      previous.push_back(info);
    }));
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

}  // namespace

TEST_F(PanicHook, AWorkerThreadsPanicBecomesOneRedactedCrashLineAndAForcedReclaim) {
  const auto before = platform::SystemClock().now_ms();
  // raise() returns to its caller, so the thread ends normally and can be joined.
  std::thread worker([this] { panic::raise(slot, "boom\r\nnext password=hunter2"); });
  worker.join();
  const auto after = platform::SystemClock().now_ms();

  const auto text = read_file(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << text;
  const std::string& line = lines[0];
  // Timestamps of one length sort as text, so the stamp lies between the two readings.
  const auto stamp = line.substr(0, state::format_log_timestamp(before).size());
  EXPECT_GE(stamp, state::format_log_timestamp(before));
  EXPECT_LE(stamp, state::format_log_timestamp(after));
  EXPECT_NE(line.find(" [app] Клиент упал: [?] panicked at "), std::string::npos) << line;
  // The text follows the stamp directly, which also fixes the length of the stamp.
  EXPECT_EQ(line.find(" [app] Клиент упал: "), stamp.size());
  // Carriage return and line feed each become one blank, hence the two blanks. This keeps a panic
  // on one line of the log.
  EXPECT_NE(line.find("boom  next"), std::string::npos) << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_NE(line.find("password=<hidden>"), std::string::npos) << line;

  EXPECT_EQ(reclaim.calls(), (std::vector<fakes::RecordingReclaim::Call>{{data / "run", true}}));
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0].thread, "?");
  // Redaction applies to the log line only; the previous hook gets the message as it was raised.
  EXPECT_EQ(previous[0].message, "boom\r\nnext password=hunter2");
  EXPECT_EQ(reclaims_before_previous, std::vector<std::size_t>{1});
}

TEST_F(PanicHook, ThreadNamesAreTheirOwnOrMainOrAQuestionMark) {
  panic::raise(slot, "on main");  // the test runner's main thread has not been named
  std::thread named([this] {
    // A thread sets its name itself, and it has to do so before it panics.
    panic::name_this_thread("sound");
    panic::raise(slot, "on sound");
  });
  named.join();
  std::thread unnamed([this] { panic::raise(slot, "on worker"); });
  unnamed.join();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Клиент упал: [main] panicked at "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Клиент упал: [sound] panicked at "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Клиент упал: [?] panicked at "), std::string::npos) << lines[2];
  // The place it was raised, then the message after ":" and the flattened line break.
  EXPECT_NE(lines[0].find("crash_log_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(": on main"), std::string::npos) << lines[0];
}

TEST_F(PanicHook, ATaskFailingInsideSpawnTakesThePanicPath) {
  // The runtime reports to the slot it is given, so these panics reach the fixture's hook.
  runtime::Runtime rt(1, 1, slot);
  rt.spawn([]() -> runtime::Task<void> {
    throw std::runtime_error("task boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, before spawn had a task to run.
    co_return;
  }());
  rt.join();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The place named is where the runtime reports the failure, not the line that threw.
  EXPECT_NE(lines[0].find("Клиент упал: [?] panicked at desktop/runtime/runtime.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(": task boom"), std::string::npos) << lines[0];
  EXPECT_EQ(reclaim.calls(), (std::vector<fakes::RecordingReclaim::Call>{{data / "run", true}}));
}

TEST_F(PanicHook, AFailingBlockingJobPanicsAndStillAnswersItsText) {
  runtime::Runtime rt(1, 1, slot);
  // The wait has a limit, so an answer that never comes fails the test instead of hanging it.
  auto answer = test_support::get_within(boost::asio::co_spawn(
      rt.executor(),
      [&rt]() -> runtime::Task<runtime::BlockingResult<int>> {
        co_return co_await runtime::run_blocking(rt, []() -> int { throw std::runtime_error("disk gone"); });
      },
      boost::asio::use_future));
  // The caller gets the exception's text as an error value, in addition to the panic.
  EXPECT_EQ(answer, runtime::BlockingResult<int>(std::unexpected("disk gone")));
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0].message, "disk gone");
  EXPECT_EQ(reclaim.calls().size(), 1u);
}

TEST_F(PanicHook, AFailingCommandTaskPanicsAndIsStillAnsweredInternal) {
  runtime::Runtime rt(1, 1, slot);
  state::Context ctx;
  ctx.runtime = &rt;
  ctx.handles = &lib::app_handle();
  std::vector<commands::Body> bodies(commands::command_bodies().begin(), commands::command_bodies().end());
  // The bodies stand in the same order as the command table, so the distance from the start of the
  // table is also the index of the body to replace.
  const auto row = commands::find_command("connect") - commands::command_table().data();
  // This lambda is no coroutine: it throws when it is called, before any task exists. The
  // dispatcher has to catch that case too.
  bodies[static_cast<std::size_t>(row)] = commands::AsyncBody(
      [](state::Context, commands::Args) -> runtime::Task<invoke::Answer> { throw std::runtime_error("no engine"); });
  std::optional<invoke::Answer> answer;
  invoke::Responder responder([&answer](invoke::Answer a) { answer = std::move(a); });
  ASSERT_TRUE(commands::dispatch(ctx, {"connect", json::Value::object(), responder}, bodies));
  // Waits for the command to finish, so that answer can be read here.
  rt.join();
  EXPECT_EQ(answer, invoke::Answer(std::unexpected(R"({"code":"internal","message":"no engine"})")));
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0].message, "no engine");
  EXPECT_EQ(previous[0].location.rfind("desktop/commands/commands.cpp:", 0), 0u) << previous[0].location;
}

TEST_F(PanicHook, WithoutTheLogsFolderNoLineIsWrittenButTheReclaimRuns) {
  // The hook does not create the folder again, and the missing log does not hold back the reclaim.
  fs::remove_all(data / "logs");
  panic::raise(slot, "boom");
  EXPECT_FALSE(fs::exists(data / "logs"));
  EXPECT_EQ(reclaim.calls(), (std::vector<fakes::RecordingReclaim::Call>{{data / "run", true}}));
  EXPECT_EQ(previous.size(), 1u);
}

TEST_F(PanicHook, WithoutADataFolderOnlyThePreviousHookRuns) {
  // All three variables are cleared so that no data folder can be derived. There is then no run
  // folder to name, and the reclaim is skipped.
  EnvVar no_appdata("APPDATA", std::nullopt);
  EnvVar no_config("XDG_CONFIG_HOME", std::nullopt);
  EnvVar no_home("HOME", std::nullopt);
  panic::raise(slot, "boom");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(reclaim.calls().empty());
  EXPECT_EQ(reclaims_before_previous, std::vector<std::size_t>{0});
}

TEST(CrashLog, AppendsToTheMainLogAndCreatesItOwnerOnly) {
  TempDir dir;
  program::crash_log_write(dir.path(), "first", 0);
  // The time is in milliseconds, so 1000 is one second past the epoch. The second call appends to
  // the first.
  program::crash_log_write(dir.path(), "second\nline", 1'000);
  EXPECT_EQ(read_file(dir / "q58.log"),
            "1970-01-01 00:00:00.000Z [app] Клиент упал: first\n"
            "1970-01-01 00:00:01.000Z [app] Клиент упал: second line\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "q58.log").c_str(), &st), 0);
  // Only the permission bits are compared; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No folder, no line, and no folder made.
  program::crash_log_write(dir / "missing", "x", 0);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(PanicText, TheMessageFollowsAColonAndALineBreak) {
  // The description keeps the line break, and the log writer turns it into a blank. An empty
  // message drops the colon and the break as well.
  EXPECT_EQ(panic::describe({.thread = "main", .location = "a/b.cpp:1:2", .message = "m"}),
            "[main] panicked at a/b.cpp:1:2:\nm");
  EXPECT_EQ(panic::describe({.thread = "?", .location = "a/b.cpp:1:2", .message = ""}), "[?] panicked at a/b.cpp:1:2");
}

TEST(PanicSlot, AHookThatThrowsDoesNotEscapeTheReport) {
  panic::Slot slot;
  int calls = 0;
  slot.set([&calls](const panic::Info&) {
    ++calls;
    throw std::runtime_error("hook broke");
  });
  // raise() is called while a failure is being reported, so an exception from the hook is
  // swallowed there.
  EXPECT_NO_THROW(panic::raise(slot, "x"));
  EXPECT_EQ(calls, 1);
}

TEST(PanicSlotDeathTest, TerminateReportsAPanicBeforeTheProcessEnds) {
  // The statement runs in a child process, so the handler installed there does not stay in the
  // test process. Its error output is matched as a regular expression, hence the escaped brackets.
  EXPECT_DEATH(
      {
        panic::install_terminate_handler();
        try {
          throw std::runtime_error("fatal state");
        } catch (...) {
          // Called inside the catch block, where the exception is still current and the handler
          // can read its text.
          std::terminate();
        }
      },
      "\\[main\\] panicked at std::terminate:\nfatal state");
}
