/*
 * Starts real child processes through DetachedStarter and checks both what a start returns and
 * what the starter records. A start that works yields a child with a pid and a running() query,
 * one that does not yields an error code, and starts() lists the requests. The tests wait for a
 * child's end by asking running() again after short pauses.
 */
#include "platform/system/detached.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "platform/system/registry.hpp"
#include "support/temp_dir.hpp"

using namespace platform;
using test_support::TempDir;

namespace {

// Reads the line the script wrote, waiting for it without a clock: the child ends only after
// writing, and the pidfd tells its end.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(DetachedStarter, StartsInASessionOfItsOwnWithNullStreamsAndRecordsTheFlags) {
  TempDir dir;
  const auto script = dir / "probe.sh";
  {
    // The inner scope closes the stream before the start: that flushes the script, and Linux
    // refuses to execute a file still open for writing.
    std::ofstream out(script);
    // Session id, then whether standard input is the null device, then the arguments.
    out << "#!/bin/sh\n"
        << "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
        << "in=$(readlink /proc/$$/fd/0)\n"
        << "echo \"$sid $$ $in $*\" > '" << (dir / "seen").string() << "'\n";
  }
  // A file made by ofstream has no execute permission, and the script is started by its own path.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  DetachedStarter starter;
  const DetachedStart start{.program = script.string(), .args = {"--proxy-watchdog=1"}, .creation_flags = 0x09000008};
  auto child = starter.start(start);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  while (child->running()) {
    ::pollfd none{};
    ::poll(&none, 0, 10);
  }
  const std::string pid = std::to_string(child->pid());
  // A session leader's session id equals its pid, so child 1234 must write "1234 1234 /dev/null
  // --proxy-watchdog=1".
  EXPECT_EQ(first_line(dir / "seen"), pid + " " + pid + " /dev/null --proxy-watchdog=1");
  EXPECT_EQ(starter.starts(), std::vector<DetachedStart>{start});
  EXPECT_FALSE(child->running());
}

TEST(DetachedStarter, RunningUntilKilled) {
  DetachedStarter starter;
  auto child = starter.start({.program = "/bin/sleep", .args = {"30"}, .creation_flags = 0x08000008});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->running());
  ASSERT_EQ(::kill(static_cast<pid_t>(child->pid()), SIGKILL), 0);
  // The signal takes effect asynchronously, so the child may still count as running for a moment;
  // poll without descriptors is only a 10 ms sleep.
  while (child->running()) {
    ::pollfd none{};
    ::poll(&none, 0, 10);
  }
  EXPECT_FALSE(child->running());
}

TEST(DetachedStarter, RefusedStarts) {
  DetachedStarter refusing(true);
  // This request and the next differ only in creation_flags, so the flags alone decide the
  // refusal.
  auto breakaway = refusing.start({.program = "/bin/true", .args = {}, .creation_flags = 0x09000008});
  ASSERT_FALSE(breakaway.has_value());
  EXPECT_EQ(breakaway.error().code, kErrorAccessDenied);
  auto plain = refusing.start({.program = "/bin/true", .args = {}, .creation_flags = 0x08000008});
  EXPECT_TRUE(plain.has_value());
  // The refused start is recorded too.
  EXPECT_EQ(refusing.starts().size(), 2u);

  DetachedStarter starter;
  auto missing = starter.start({.program = "/nonexistent/q58-guard", .args = {}, .creation_flags = 0x08000008});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, kErrorFileNotFound);
}

}  // namespace
