/*
 * Checks the process list and the counters read from /proc, and the two pure functions beneath
 * them: one parses a stat line, the other restores a name that the kernel has cut. The pure
 * functions are tested with fixed text; the rest is compared with this process and with real
 * children, which are started, looked up and in one case killed.
 */
#include "platform/system/process_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::ProcStat;

// Takes a new snapshot on each call, so the process must already be running. A process that is not
// listed gives nullopt.
std::optional<platform::ProcessEntry> entry_of(std::uint32_t pid) {
  for (auto& entry : platform::list_processes())
    if (entry.pid == pid) return entry;
  return std::nullopt;
}

}  // namespace

TEST(ProcStat, ReadsTheFieldsAfterTheLastBracket) {
  // Starts at the seventh field of a stat line, the terminal. The 7 and 3 are user and system time
  // and 512 is the resident size in pages, the numbers expected below.
  constexpr std::string_view kTail =
      " 0 -1 4194304 120 0 0 0 7 3 0 0 20 0 1 0 5000 10485760 512 18446744073709551615 1 1\n";
  // Ending the name at the first closing bracket would turn "812 (a) S 9 (b)) R 800" into name "a"
  // with parent 9; the last bracket gives "a) S 9 (b)" and parent 800. A negative resident size is
  // read as 0, but a negative time makes the whole line invalid.
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<ProcStat> expected;
  } cases[] = {
      {"plain", "812 (xray.exe) S 800 812 812" + std::string(kTail), ProcStat{812, "xray.exe", 800, 7, 3, 512}},
      // A process names itself: spaces and brackets stay in the name.
      {"brackets in the name", "812 (a) S 9 (b)) R 800 812 812" + std::string(kTail),
       ProcStat{812, "a) S 9 (b)", 800, 7, 3, 512}},
      {"empty name", "812 () Z 800 812 812" + std::string(kTail), ProcStat{812, "", 800, 7, 3, 512}},
      {"negative resident size reads 0", "812 (x) S 800 812 812 0 -1 4194304 120 0 0 0 7 3 0 0 20 0 1 0 5000 0 -3 0\n",
       ProcStat{812, "x", 800, 7, 3, 0}},
      {"ends before the resident size", "812 (x) S 800 812 812 0 -1 4194304 120 0 0 0 7 3 0 0 20 0 1 0 5000 0\n",
       std::nullopt},
      {"no bracket", "812 x S 800" + std::string(kTail), std::nullopt},
      {"pid not a number", "8x2 (x) S 800 812 812" + std::string(kTail), std::nullopt},
      {"time not a number", "812 (x) S 800 812 812 0 -1 4194304 120 0 0 0 -7 3 0 0 20 0 1 0 5000 0 5 0\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::parse_proc_stat(c.text), c.expected);
  }
}

TEST(ProcessTable, ListsProcessesWithTheirParentsAndStartNames) {
  test_support::ChildProcess sleeper("/bin/sleep", {"30"});
  // A pid of 0 means that the child did not start.
  ASSERT_NE(sleeper.pid(), 0u);
  const auto own = platform::current_process_id();
  EXPECT_EQ(own, static_cast<std::uint32_t>(::getpid()));

  const auto child = entry_of(sleeper.pid());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent, own);
  EXPECT_EQ(child->name, "sleep");

  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  // The kernel keeps 15 bytes of this executable's name; the command line has the rest.
  std::string argument;
  // Arguments in cmdline are separated by NUL, so reading up to the first one gives the program's
  // own argument alone.
  std::getline(std::ifstream("/proc/self/cmdline"), argument, '\0');
  const auto self = entry_of(own);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
  // The expected name is computed, since the name of this executable may or may not be longer than
  // the kernel keeps.
  EXPECT_EQ(self->name, platform::snapshot_name(comm, argument));
}

TEST(ProcessTable, CountersOfALiveProcessOnly) {
  const auto own = platform::process_counters(platform::current_process_id());
  ASSERT_TRUE(own);
  // A sanitized test executable holds megabytes.
  EXPECT_GT(own->working_set, 1'000'000u);
  // The resident size is counted in pages, so its value in bytes is a multiple of the page size.
  EXPECT_EQ(own->working_set % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);

  test_support::ChildProcess sleeper("/bin/sleep", {"30"});
  ASSERT_NE(sleeper.pid(), 0u);
  const auto pid = sleeper.pid();
  EXPECT_TRUE(platform::process_counters(pid));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Reaped before the check: until then the killed child stays as a zombie and still has its entry
  // in /proc.
  sleeper.reap();
  EXPECT_EQ(platform::process_counters(pid), std::nullopt);
  EXPECT_EQ(platform::process_counters(0), std::nullopt);
  EXPECT_GE(platform::processor_count(), 1u);
}

TEST(ProcessTable, ACutKernelNameTakesTheFirstArgumentsBaseName) {
  // A kernel name of exactly 15 bytes may be cut. It is replaced by the argument's base name only
  // if that begins with it, so python3 is not taken. "xray.exe" has 8 bytes and stays, although
  // "xray.exe.real" begins with it. Both slashes and backslashes end a folder.
  struct Case {
    std::string_view name;
    std::string_view kernel;
    std::string_view argument;
    std::string_view expected;
  } cases[] = {
      {"cut at 15 bytes", "verge-mihomo.ex", "C:\\Apps\\verge-mihomo.exe", "verge-mihomo.exe"},
      {"cut, started by a Linux path", "verge-mihomo.ex", "/opt/clash/verge-mihomo.exe", "verge-mihomo.exe"},
      {"cut, started without a folder", "verge-mihomo.ex", "verge-mihomo.exe", "verge-mihomo.exe"},
      // The argument names another program: the kernel's name stays.
      {"cut, argument of another name", "verge-mihomo.ex", "/usr/bin/python3", "verge-mihomo.ex"},
      {"cut, no argument", "verge-mihomo.ex", "", "verge-mihomo.ex"},
      // Only a name the kernel may have cut looks at the argument.
      {"short name", "xray.exe", "/opt/xray.exe.real", "xray.exe"},
      {"14 bytes", "clash-verge.ex", "/opt/clash-verge.exe", "clash-verge.ex"},
      {"exactly 15 bytes, argument the same", "openvpn-gui.exe", "/opt/openvpn-gui.exe", "openvpn-gui.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::snapshot_name(c.kernel, c.argument), c.expected);
  }
}

TEST(ProcessTable, AProcessWithALongNameIsListedUnderItsWholeName) {
  test_support::TempDir dir;
  // The name has 16 bytes, one more than the kernel keeps, so the full one has to come from the
  // command line.
  const auto copy = dir / "verge-mihomo.exe";
  std::filesystem::copy_file("/bin/sleep", copy);
  test_support::ChildProcess sleeper(copy.string(), {"30"});
  ASSERT_NE(sleeper.pid(), 0u);
  const auto child = entry_of(sleeper.pid());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->name, "verge-mihomo.exe");
}
