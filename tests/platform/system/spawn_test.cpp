#include "platform/system/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/sys_error.hpp"
#include "platform/system/process.hpp"
#include "support/bounded_read.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::SpawnCommand;
using platform::SpawnErrorKind;

// Takes over the descriptor and closes it. It returns only when no process holds the write end any
// more, so a helper left running in the background would keep it waiting.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

SpawnCommand program(std::string path, std::vector<std::string> args = {}) {
  SpawnCommand command;
  command.program = std::move(path);
  command.args = std::move(args);
  return command;
}

// In these scripts `$$` is the shell's own process id, so `kill -SEGV $$` ends the very process
// that was launched.
SpawnCommand shell(std::string script) { return program("/bin/sh", {"-c", std::move(script)}); }

// Waits (in real time) for the process to end.
bool gone(std::uint32_t pid) {
  return test_support::eventually([pid] { return !platform::process_alive(pid); });
}

}  // namespace

TEST(Spawn, ExitCodesReadAsWindowsReportsThem) {
  struct Case {
    std::string_view name;
    std::string script;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"normal exit", "exit 3", 3},
      {"clean exit", "exit 0", 0},
      // An access violation, as Windows names a crash.
      {"segmentation fault", "kill -SEGV $$", 0xC0000005u},
      // Any other signal reads as a job termination.
      {"terminated", "kill -TERM $$", 1},
      {"killed", "kill -KILL $$", 1},
  };
  platform::Launcher launcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = launcher.spawn(shell(c.script));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), c.code);
    // The kernel hands out an exit status once, and `wait` has already collected it, so `poll`
    // must answer from a remembered code.
    EXPECT_EQ(child->poll(), c.code);
  }
}

// A program that cannot be run must fail in `spawn` itself, not show up later as a child with an
// odd exit code.
TEST(Spawn, StartFailuresKeepTheSystemErrorAndItsKind) {
  test_support::TempDir dir;
  const auto plain = dir / "plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";  // no execute permission
  const auto garbage = dir / "garbage";
  std::ofstream(garbage) << "\x01\x02\x03 not a program";
  ::chmod(garbage.c_str(), 0755);
  struct Case {
    std::string_view name;
    std::string program;
    SpawnErrorKind kind;
    int code;
  };
  const Case cases[] = {
      {"missing program", (dir / "absent").string(), SpawnErrorKind::not_found, ENOENT},
      {"not executable", plain.string(), SpawnErrorKind::access_denied, EACCES},
      {"not a program", garbage.string(), SpawnErrorKind::other, ENOEXEC},
  };
  platform::Launcher launcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = launcher.spawn(program(c.program));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, c.kind);
    EXPECT_EQ(child.error().code, c.code);
    // For the missing program, where the code is 2 on Linux, this gives "No such file or directory
    // (os error 2)".
    EXPECT_EQ(child.error().message, std::string(std::strerror(c.code)) + " (os error " + std::to_string(c.code) + ")");
  }
}

TEST(Spawn, EnvironmentWorkingFolderAndPipes) {
  test_support::EnvVar removed("Q58_SPAWN_GONE", "1");
  test_support::EnvVar kept("Q58_SPAWN_KEPT", "yes");
  test_support::EnvVar replaced("Q58_SPAWN_SET", "old");
  test_support::TempDir dir;
  platform::Launcher launcher;
  // `${Q58_SPAWN_GONE-unset}` prints "unset" only if the variable is absent; an empty value would
  // print nothing. The kept variable is named in neither list below, so it shows that the rest of
  // the environment is inherited.
  auto command = shell("echo \"${Q58_SPAWN_GONE-unset} $Q58_SPAWN_KEPT $Q58_SPAWN_SET\"; pwd; cat; echo oops >&2");
  command.env_remove = {"Q58_SPAWN_GONE"};
  command.env_add = {{"Q58_SPAWN_SET", "new"}};
  command.working_dir = dir.path().string();
  command.stdin_pipe = true;
  auto child = launcher.spawn(command);
  ASSERT_TRUE(child);
  // The taken descriptor is the test's to close. `cat` runs until its input ends, so the close
  // must come before the output is read, or parent and child would wait for each other.
  const int in = child->take_stdin();
  ASSERT_GE(in, 0);
  ASSERT_EQ(::write(in, "fed\n", 4), 4);
  ::close(in);
  EXPECT_EQ(read_all(child->take_stdout()),
            "unset yes new\n" + std::filesystem::canonical(dir.path()).string() + "\nfed\n");
  // Reading the error pipe second is fine here: its five bytes fit in the pipe, so the child never
  // stalls on them.
  EXPECT_EQ(read_all(child->take_stderr()), "oops\n");
  EXPECT_EQ(child->wait(), 0u);
}

TEST(Spawn, AnOpenFileRunsUnderTheNameItWasCheckedAs) {
  // The service starts a checked engine through its descriptor; the engine still sees its path.
  const int fd = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::Launcher launcher;
  // The child has its own copy of the descriptor under the same number, so the path resolves there
  // too. Close-on-exec does no harm to a binary, which the kernel has opened by then; a `#!`
  // script would be opened again by its interpreter, after the descriptor is gone.
  auto command = program("/proc/self/fd/" + std::to_string(fd), {"-c", "tr '\\0' ' ' < /proc/$$/cmdline"});
  command.argv0 = "C-cores-sing-box.exe";
  auto child = launcher.spawn(command);
  ::close(fd);
  ASSERT_TRUE(child);
  // The kernel ends each argument with a zero byte and `tr` turns each into a space, hence the
  // space at the end.
  EXPECT_EQ(read_all(child->take_stdout()), "C-cores-sing-box.exe -c tr '\\0' ' ' < /proc/$$/cmdline ");
  EXPECT_EQ(child->wait(), 0u);
}

TEST(Spawn, WithoutAnInputPipeTheChildReadsTheNullDevice) {
  platform::Launcher launcher;
  auto child = launcher.spawn(shell("cat; echo end"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->take_stdin(), -1);
  // `cat` meets the end of input at once. Had the child inherited the test's own input, it could
  // wait there for typing.
  EXPECT_EQ(read_all(child->take_stdout()), "end\n");
  EXPECT_EQ(child->wait(), 0u);
}

TEST(Spawn, NullOutputGivesNoPipesAndNeverBlocksTheChild) {
  platform::Launcher launcher;
  // Far more than a pipe holds: with pipes nobody reads, the child would stall.
  auto command = shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; exit 4");
  command.null_output = true;
  auto child = launcher.spawn(command);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->take_stdout(), -1);
  EXPECT_EQ(child->take_stderr(), -1);
  // The script reaches `exit 4` only after both large writes have finished.
  EXPECT_EQ(child->wait(), 4u);
}

TEST(Spawn, TryPollReportsAChildReapedElsewhere) {
  platform::Launcher launcher;
  auto child = launcher.spawn(shell("sleep 30"));
  ASSERT_TRUE(child);
  const auto running = child->try_poll();
  ASSERT_TRUE(running);
  // Two layers: the outer value says the query worked, the empty inner one that the child is still
  // running.
  EXPECT_EQ(*running, std::nullopt);
  ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
  int status = 0;
  // Collects the status behind the child object's back, so its next query finds no such child and
  // must report ECHILD, not a process that seems to run on.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(child->pid()), &status, 0), static_cast<pid_t>(child->pid()));
  const auto polled = child->try_poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(platform::error_text(polled.error()), platform::errno_text(ECHILD));
}

TEST(Spawn, TheExitDescriptorTurnsReadableAtTheEnd) {
  platform::Launcher launcher;
  auto child = launcher.spawn(shell("sleep 30"));
  ASSERT_TRUE(child);
  ASSERT_GE(child->exit_fd(), 0);
  pollfd p{child->exit_fd(), POLLIN, 0};
  // Zero means that 50 ms passed without an event, as the process is still alive.
  EXPECT_EQ(::poll(&p, 1, 50), 0);
  EXPECT_EQ(child->poll(), std::nullopt);
  child->kill();
  // Asked at once, without waiting: `kill` must not return before the exit code can be read. The
  // code is 1, as for any signal but a segmentation fault.
  EXPECT_EQ(child->poll(), 1u);
}

TEST(Spawn, KillEndsTheWholeGroup) {
  platform::Launcher launcher;
  // The shell prints the helper's process id, and `wait` keeps the shell itself alive until the
  // kill.
  auto child = launcher.spawn(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(child);
  const int out = child->take_stdout();
  // Reads one line and not to the end, because the sleeping helper also holds the write end and
  // would keep it open for 30 seconds.
  const std::string line = test_support::read_line(out);
  ::close(out);
  const auto helper = static_cast<std::uint32_t>(std::stoul(line));
  EXPECT_TRUE(platform::process_alive(helper));
  child->kill();
  // The helper is the shell's child, not this program's, so it cannot be waited for directly; its
  // end is polled for.
  EXPECT_TRUE(gone(helper));
}

TEST(Spawn, DroppingTheChildKillsIt) {
  platform::Launcher launcher;
  std::uint32_t pid = 0;
  {
    auto child = launcher.spawn(shell("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(platform::process_alive(pid));
  }
  // No grace period here: the destructor has to finish the job before the scope is left.
  EXPECT_FALSE(platform::process_alive(pid));
}

TEST(Spawn, ChildrenDieWithTheProgramHoweverItEnds) {
  // A program that started the engine stand-in is killed with SIGKILL: no clean-up of its own
  // runs, yet the engine goes with it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(report[0]);
    platform::Launcher launcher;
    auto child = launcher.spawn(program(test_support::fake_engine_path()));
    // Zero stands for a failed start and is caught by the check after the read.
    const std::uint32_t pid = child ? child->pid() : 0;
    [[maybe_unused]] auto written = ::write(report[1], &pid, sizeof pid);
    // Never returns, so the launcher and child are not destroyed in the normal way and the forked
    // copy does not go on to run the remaining tests.
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::uint32_t engine = 0;
  const bool came = test_support::read_exact_within(report[0], &engine, sizeof engine);
  ::close(report[0]);
  // The owner pauses forever, so it must be killed and collected before the failing assertion
  // leaves the test.
  if (!came) {
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
  }
  ASSERT_TRUE(came) << "the program reported no engine within the real-time limit";
  ASSERT_NE(engine, 0u);
  EXPECT_TRUE(platform::process_alive(engine));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(gone(engine));
}
