/*
 * Checks the calls that look at, wait for and end single processes, mostly on a `sleep` child that
 * runs long enough to be observed. Several tests tell three states apart: running, ended but not
 * yet reaped, and gone. Ids that name no process, 0 among them, go through the same calls, and the
 * last tests cover the class that wraps these functions and the rule for elevation.
 */
#include "platform/system/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/child_process.hpp"
#include "support/env_var.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

// /bin is often a link to /usr/bin, while the path of a running image is already resolved, so the
// expected path is resolved too.
std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

}  // namespace

TEST(Process, ImagePathIsTheResolvedExecutableOrNone) {
  ChildProcess sleeper("/bin/sleep", {"30"});
  ASSERT_NE(sleeper.pid(), 0u);
  EXPECT_EQ(platform::process_image_path(sleeper.pid()), canonical("/bin/sleep"));
  EXPECT_EQ(platform::process_image_path(static_cast<std::uint32_t>(::getpid())), platform::own_executable_path());
  EXPECT_EQ(platform::own_executable_path(), canonical("/proc/self/exe"));

  // Ended, not yet reaped: a zombie has no executable any more.
  ASSERT_TRUE(platform::terminate_process(sleeper.pid()));
  ::waitid(P_PID, sleeper.pid(), nullptr, WEXITED | WNOWAIT);
  // WNOWAIT waited for the end but left the child unreaped, so this line meets the zombie and the
  // check after reap() meets no process at all.
  EXPECT_EQ(platform::process_image_path(sleeper.pid()), std::nullopt);
  sleeper.reap();
  EXPECT_EQ(platform::process_image_path(sleeper.pid()), std::nullopt);
  // Id 0 is no process (kill would take it for our own process group).
  EXPECT_EQ(platform::process_image_path(0), std::nullopt);
}

TEST(Process, AliveUntilTheProcessHasEnded) {
  EXPECT_TRUE(platform::process_alive(static_cast<std::uint32_t>(::getpid())));
  ChildProcess sleeper("/bin/sleep", {"30"});
  EXPECT_TRUE(platform::process_alive(sleeper.pid()));
  ASSERT_TRUE(platform::terminate_process(sleeper.pid()));
  platform::wait_for_process(sleeper.pid(), std::nullopt);
  // A zombie has exited, as its exit code would tell on Windows.
  EXPECT_FALSE(platform::process_alive(sleeper.pid()));
  // The status is still there to collect, so waiting above did not reap the child. It also shows
  // that a signal ended it.
  EXPECT_TRUE(WIFSIGNALED(sleeper.reap()));
  EXPECT_FALSE(platform::process_alive(sleeper.pid()));
  EXPECT_FALSE(platform::process_alive(0));
  // As a signed pid this is -1, which kill would take for every process it may signal.
  EXPECT_FALSE(platform::process_alive(4294967295u));
}

TEST(Process, TerminatingNoProcessAnswersTheSystemError) {
  const auto pid = test_support::free_process_id();
  const auto ended = platform::terminate_process(pid);
  ASSERT_FALSE(ended);
  // Error 3 is ESRCH; terminating id 0 has to give the same text.
  EXPECT_EQ(platform::error_text(ended.error()), "No such process (os error 3)");
  EXPECT_EQ(platform::error_text(platform::terminate_process(0).error()), "No such process (os error 3)");
}

TEST(Process, WaitEndsWithTheProcessOrItsLimit) {
  ChildProcess sleeper("/bin/sleep", {"30"});
  // The limit passes while the process runs on.
  platform::wait_for_process(sleeper.pid(), 20ms);
  EXPECT_TRUE(sleeper.running());

  // An unlimited wait ends when the process does.
  std::thread killer([pid = sleeper.pid()] {
    // The pause gives the main thread time to enter its wait, so the wait normally begins while
    // the child still runs.
    std::this_thread::sleep_for(20ms);
    (void)platform::terminate_process(pid);
  });
  platform::wait_for_process(sleeper.pid(), std::nullopt);
  // Joined before `sleeper` goes out of scope, so the kill cannot come after the child object has
  // ended.
  killer.join();
  EXPECT_FALSE(sleeper.running());

  // Nothing to watch: back at once, limit or none.
  platform::wait_for_process(test_support::free_process_id(), std::nullopt);
  // There is no limit here, so treating id 0 as something to wait for would hang the test.
  platform::wait_for_process(0, std::nullopt);
}

TEST(Process, SystemFacilitiesAreTheRealOnes) {
  const platform::SystemProcesses p(false);
  EXPECT_EQ(p.own_executable_path(), platform::own_executable_path());
  EXPECT_TRUE(p.alive(static_cast<std::uint32_t>(::getpid())));
}

TEST(Process, ElevationIsRootOrTheElevatedStartsMark) {
  // Root counts as elevated whatever the mark says, so the checks for false cannot hold there.
  if (::geteuid() == 0) GTEST_SKIP() << "root is always elevated";
  EXPECT_FALSE(platform::running_elevated(false));
  EXPECT_TRUE(platform::running_elevated(true));
  EXPECT_FALSE(platform::SystemProcesses(false).elevated());
  EXPECT_TRUE(platform::SystemProcesses(true).elevated());
  // The environment has no say.
  test_support::EnvVar marked("Q58_ELEVATED", "1");
  // Only the argument counts: with the variable set to 1 the answer is still no.
  EXPECT_FALSE(platform::running_elevated(false));
}
