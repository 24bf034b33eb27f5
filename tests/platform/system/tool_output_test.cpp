#include "platform/system/tool_output.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/real_limit.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ToolCommand;
using platform::ToolOutput;

// No zombie either: the tool was reaped.
bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

// Whether the tool, the first child of this process that was not among `before`, has written
// anything yet (to any file: the tests' tools write only their output).
bool tool_wrote(const std::vector<pid_t>& before) {
  for (const pid_t id : test_support::child_ids()) {
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    std::ifstream io("/proc/" + std::to_string(id) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
      if (key == "wchar:") return value > 0;
    return false;
  }
  return false;
}

class ToolOutputRun : public ::testing::Test {
 protected:
  // Once the tool has written, each look moves the manual clock by the poll's wait, so a deadline
  // comes after a known number of looks whatever the machine's speed, and what the tool wrote
  // before is read first. Until then the clock stands: a tool that ends on its own meets no
  // deadline, however slowly it runs. A minute of real time moves it in any case.
  std::expected<ToolOutput, platform::SpawnError> run(ToolCommand command) {
    start_ms_ = clock_.monotonic_ms();
    const auto before = test_support::child_ids();
    const auto give_up = std::chrono::steady_clock::now() + test_support::kRealLimit;
    bool wrote = false;
    return platform::run_tool_output(launcher_, command, clock_, [&](std::chrono::milliseconds ms) {
      waits_.push_back(ms);
      std::this_thread::sleep_for(1ms);
      wrote = wrote || tool_wrote(before);
      if (wrote || std::chrono::steady_clock::now() >= give_up) clock_.advance_ms(ms.count());
    });
  }
  std::int64_t elapsed_ms() const { return clock_.monotonic_ms() - start_ms_; }

  platform::Launcher launcher_;
  platform::ManualClock clock_{1'765'000'000'000};
  std::int64_t start_ms_ = 0;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(ToolOutputRun, AnswersTheToolsOutputAndExitCode) {
  struct Case {
    std::string_view name;
    ToolCommand command;
    ToolOutput answer;
  };
  const Case cases[] = {
      // Arguments reach the tool as they are: no shell splits or expands them.
      {"arguments as a list", {.program = "/bin/echo", .args = {"-n", "a b;", "$HOME", "*"}}, {0, "a b; $HOME *"}},
      {"a failing tool's code", {.program = "/bin/sh", .args = {"-c", "printf out; exit 7"}}, {7, "out"}},
      {"standard error is not the answer", {.program = "/bin/sh", .args = {"-c", "echo e >&2; printf o"}}, {0, "o"}},
      // The tool keeps running past the cap without blocking on a full pipe.
      {"output past the cap is dropped",
       {.program = "/bin/sh", .args = {"-c", "head -c 300000 /dev/zero | tr '\\0' x"}, .output_cap = 10},
       {0, "xxxxxxxxxx"}},
      {"error output past a pipe's size",
       {.program = "/bin/sh", .args = {"-c", "head -c 300000 /dev/zero >&2; printf done"}},
       {0, "done"}},
      {"in the working folder", {.program = "/bin/pwd", .working_dir = "/"}, {0, "/\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.command), c.answer);
  }
}

TEST_F(ToolOutputRun, AToolStillRunningAtTheDeadlineIsKilledAndReaped) {
  // The tool says who it is, then waits for ever; `exec` keeps its pid.
  const auto answer = run({.program = "/bin/sh", .args = {"-c", "echo $$; exec sleep 1000"}, .limit = 10s});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->exit_code, std::nullopt);
  EXPECT_GE(elapsed_ms(), 10'000);
  EXPECT_LT(elapsed_ms(), 10'000 + platform::kToolOutputPoll.count() * 2);
  const auto pid = static_cast<std::uint32_t>(std::stoul(answer->output));
  EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST_F(ToolOutputRun, AToolThatKeepsWritingIsStillStoppedAtTheDeadline) {
  const auto answer = run({.program = "/usr/bin/yes", .output_cap = 6, .limit = 1s});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (ToolOutput{std::nullopt, "y\ny\ny\n"}));
}

TEST_F(ToolOutputRun, AZeroLimitStillLooksOnce) {
  const auto answer = run({.program = "/bin/sh", .args = {"-c", "exec sleep 1000"}, .limit = 0s});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->exit_code, std::nullopt);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ToolOutputRun, AToolThatCannotStart) {
  const auto answer = run({.program = "/nowhere/curl.exe"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, platform::SpawnErrorKind::not_found);
  EXPECT_TRUE(waits_.empty());
}

}  // namespace
