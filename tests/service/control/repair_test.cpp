/*
 * Runs the network repairs against fake tools that record how they were started, and checks
 * results, the order of runs and the time given to each step. A test sets the tools' behaviour
 * through knobs(), calls run_repair or run_system_tool, and reads the runs back through records().
 * The two budget tests start no process: they hand run_steps a callback and a manual clock. The
 * last tests read the IPv6 setting from a registry kept in a temporary directory.
 */
#include "service/control/repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/system_directory.hpp"
#include "platform/system/registry.hpp"
#include "service/system_tools_fixture.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using repair_fix::RepairFix;
using svc_base::ServiceError;
using test_support::kSystemDir;

using RepairTools = test_support::SystemTools;

// The tool and arguments of each recorded run.
std::vector<std::vector<std::string>> runs_of(const std::vector<json>& records) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : records) {
    std::vector<std::string> run{r["tool"].get<std::string>()};
    for (const auto& a : r["args"]) run.push_back(a.get<std::string>());
    out.push_back(std::move(run));
  }
  return out;
}

TEST_F(RepairTools, RepairsRunTheirStepsAndReportTheRequiredOnes) {
  struct Case {
    std::string_view name;
    RepairFix code;
    json knobs;
    svc_control::ToolResult result;
    std::vector<std::vector<std::string>> runs;
  };
  const std::vector<std::string> winsock = {"netsh.exe", "winsock", "reset"};
  const std::vector<std::string> start_time = {"net.exe", "start", "w32time"};
  const std::vector<std::string> resync = {"w32tm.exe", "/resync", "/force"};
  // The runs are listed for failing cases too, which shows where a repair stops: net.exe failing
  // with 2 still lets w32tm.exe run, and only the latter's exit code reaches the result. The crash
  // code is 0xC0000005 read as a signed 32-bit number: 3221225477 - 4294967296 = -1073741819.
  const Case cases[] = {
      {"winsock reset fails",
       RepairFix::winsock_reset,
       {{"netsh.exe", {{"exit_code", 1}}}},
       std::unexpected(ServiceError{"netsh.exe winsock reset: exit 1"}),
       {winsock}},
      {"winhttp proxy reset",
       RepairFix::winhttp_proxy_reset,
       json::object(),
       {},
       {{"netsh.exe", "winhttp", "reset", "proxy"}}},
      // The optional first step's message is dropped; the resync decides.
      {"time service already running",
       RepairFix::time_resync,
       {{"net.exe", {{"exit_code", 2}}}},
       {},
       {start_time, resync}},
      {"resync fails",
       RepairFix::time_resync,
       {{"w32tm.exe", {{"exit_code", 1}}}},
       std::unexpected(ServiceError{"w32tm.exe /resync /force: exit 1"}),
       {start_time, resync}},
      {"both fail: the resync's message",
       RepairFix::time_resync,
       {{"net.exe", {{"exit_code", 2}}}, {"w32tm.exe", {{"exit_code", 7}}}},
       std::unexpected(ServiceError{"w32tm.exe /resync /force: exit 7"}),
       {start_time, resync}},
      // A crash reads as Windows' access violation, a negative 32-bit code.
      {"tool crashes",
       RepairFix::winsock_reset,
       {{"netsh.exe", {{"crash", true}}}},
       std::unexpected(ServiceError{"netsh.exe winsock reset: exit -1073741819"}),
       {winsock}},
      {"tool writes much and fails",
       RepairFix::winsock_reset,
       {{"netsh.exe", {{"stderr", std::string(300'000, 'x')}, {"exit_code", 255}}}},
       std::unexpected(ServiceError{"netsh.exe winsock reset: exit 255"}),
       {winsock}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "platform/fake-tool/record.jsonl");
    knobs(c.knobs);
    EXPECT_EQ(svc_control::run_repair(runner_, c.code), c.result);
    const auto records = this->records();
    EXPECT_EQ(runs_of(records), c.runs);
    // Whatever the outcome, a tool starts in the system directory and its process has ended by the
    // time run_repair returns.
    for (const auto& r : records) {
      EXPECT_EQ(r["cwd"], native(kSystemDir).string());
      EXPECT_TRUE(test_support::process_gone(r["pid"].get<std::uint32_t>()));
    }
  }
}

TEST_F(RepairTools, AHangingToolIsKilledAtFifteenSecondsAndWaitedFor) {
  knobs({{"netsh.exe", {{"hang", true}}}});
  // The clock stands still until one tool has recorded its start, so the time-out cannot strike
  // before there is a process to kill.
  advance_once_started(1);
  EXPECT_EQ(svc_control::run_repair(runner_, RepairFix::winsock_reset),
            std::unexpected(ServiceError{"netsh.exe winsock reset: timed out"}));
  EXPECT_EQ(elapsed_ms(), 15'000);
  const auto records = this->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(test_support::process_gone(records[0]["pid"].get<std::uint32_t>()));
  for (const auto ms : asked_) EXPECT_EQ(ms, 50ms);
}

// Both tools hang. The first step is optional, so its time-out after 15 s does not end the repair,
// and the second is left with 17 - 15 = 2 s instead of a full 15 s.
TEST_F(RepairTools, TheSecondStepGetsWhatIsLeftOfTheBudget) {
  knobs({{"net.exe", {{"hang", true}}}, {"w32tm.exe", {{"hang", true}}}});
  // Each tool has started before the clock runs against it.
  advance_ = [this] { return records().size() >= (elapsed_ms() < 15'000 ? 1u : 2u); };
  EXPECT_EQ(svc_control::run_repair(runner_, RepairFix::time_resync),
            std::unexpected(ServiceError{"w32tm.exe /resync /force: timed out"}));
  EXPECT_EQ(elapsed_ms(), 17'000);
  const auto records = this->records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_TRUE(test_support::process_gone(r["pid"].get<std::uint32_t>()));
}

// A step gets the smaller of 15 s and what is left of 17 s, but not less than zero. After 14 s
// that is 3 s; after 2 s exactly 15 s are left, the point where cap and remainder meet; after 20 s
// the remainder of -3 s becomes 0.
TEST(RepairBudget, EachStepGetsTheTimeLeftAtMostFifteenSeconds) {
  constexpr std::string_view no_args[] = {"a", "b"};
  const svc_control::RepairStep steps[] = {{"one.exe", no_args, false}, {"two.exe", no_args, true}};
  struct Case {
    std::string_view name;
    std::chrono::milliseconds first_takes;
    std::vector<std::chrono::milliseconds> timeouts;
  };
  const Case cases[] = {
      {"first step takes 14 s", 14s, {15s, 3s}},
      {"first step quick", 100ms, {15s, 15s}},
      {"first step 2 s", 2s, {15s, 15s}},
      {"budget spent exactly", 17s, {15s, 0ms}},
      // A step may overrun its time-out by its kill and wait: what follows gets zero, not less.
      {"budget overrun", 20s, {15s, 0ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock(0, 0);
    std::vector<std::chrono::milliseconds> timeouts;
    const auto result =
        svc_control::run_steps(steps, clock, [&](const svc_control::RepairStep&, std::chrono::nanoseconds t) {
          timeouts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t));
          // Only the first call moves the clock, which stands for the time the first step took;
          // the second time-out is worked out after that.
          if (timeouts.size() == 1) clock.advance_ms(c.first_takes.count());
          return svc_control::ToolResult{};
        });
    EXPECT_TRUE(result);
    EXPECT_EQ(timeouts, c.timeouts);
  }
}

// The callback fails with the bare text boom each time. run_steps puts the tool and its arguments
// before it, passes over the failure of an optional step, and returns at the failure of a required
// one without calling the steps behind it.
TEST(RepairBudget, OnlyARequiredStepEndsTheRepair) {
  constexpr std::string_view args[] = {"x", "/y"};
  const svc_control::RepairStep optional_then_required[] = {{"a.exe", args, false}, {"b.exe", args, true}};
  const svc_control::RepairStep required_twice[] = {{"a.exe", args, true}, {"b.exe", args, true}};
  struct Case {
    std::string_view name;
    std::span<const svc_control::RepairStep> steps;
    svc_control::ToolResult result;
    std::vector<std::string_view> ran;
  };
  const Case cases[] = {
      {"optional failure passed over",
       optional_then_required,
       std::unexpected(ServiceError{"b.exe x /y: boom"}),
       {"a.exe", "b.exe"}},
      {"required failure stops", required_twice, std::unexpected(ServiceError{"a.exe x /y: boom"}), {"a.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock;
    std::vector<std::string_view> ran;
    const auto result =
        svc_control::run_steps(c.steps, clock, [&](const svc_control::RepairStep& step, std::chrono::nanoseconds) {
          ran.push_back(step.tool);
          return svc_control::ToolResult(std::unexpected(ServiceError{"boom"}));
        });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ran, c.ran);
  }
}

TEST(RepairSteps, DnsFlushHasNoSteps) { EXPECT_TRUE(svc_control::repair_steps(RepairFix::dns_flush).empty()); }

// Calls the runner below the level of steps. The arguments must arrive as the same five strings,
// and a variable set in this process must reach the tool unchanged.
TEST_F(RepairTools, TheRunnerRunsExactlyTheArgumentsInTheServicesEnvironment) {
  test_support::EnvVar inherited("PSModulePath", "service-own");
  const std::vector<std::string> args = {"int", "tcp", "set", "global", "autotuninglevel=normal"};
  EXPECT_EQ(svc_control::run_system_tool(runner_, "netsh.exe", args, 15s), svc_control::ToolResult{});
  const auto records = this->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["tool"], "netsh.exe");
  EXPECT_EQ(records[0]["args"], json(args));
  EXPECT_EQ(records[0]["cwd"], native(kSystemDir).string());
  EXPECT_EQ(records[0]["PSModulePath"], "service-own");
}

TEST_F(RepairTools, ATimeOutOfZeroStillPollsOnce) {
  knobs({{"netsh.exe", {{"hang", true}}}});
  EXPECT_EQ(svc_control::run_system_tool(runner_, "netsh.exe", {}, 0s), std::unexpected(ServiceError{"timed out"}));
  // No sleep was asked for: the tool is looked at once and then given up. Zero is what a step gets
  // when the budget is spent.
  EXPECT_TRUE(asked_.empty());
}

TEST_F(RepairTools, FailuresBeforeTheToolRuns) {
  struct Case {
    std::string_view name;
    std::optional<std::string> system_dir;  // the program's --system-directory; none: the default
    std::string_view tool;
    std::string_view ends_with;
  };
  // Error 2 is the system's file-not-found code, expected for a missing directory as well as for a
  // missing tool. The long path has 3 + 257 = 260 characters, as many as MAX_PATH, which counts
  // the terminating null too.
  const Case cases[] = {
      {"missing tool", std::nullopt, "ipconfig.exe", "(os error 2)"},
      {"system directory unknown", "", "netsh.exe", "GetSystemDirectoryW failed"},
      {"system directory too long for the call's buffer", R"(C:\)" + std::string(257, 'a'), "netsh.exe",
       "GetSystemDirectoryW failed"},
      {"missing system directory", R"(C:\Nowhere)", "netsh.exe", "(os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.machine.system_directory = c.system_dir.value_or(std::string(platform::kDefaultSystemDirectory));
    const auto result = svc_control::run_system_tool(runner_, c.tool, {}, 15s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.ends_with(c.ends_with)) << result.error().message;
    EXPECT_EQ(result.error().message == "GetSystemDirectoryW failed", c.ends_with == "GetSystemDirectoryW failed");
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(RepairTools, ASystemDirectoryOfItsOwn) {
  runner_.machine.system_directory = R"(D:\OS\Sys)";
  // The tools must exist under the new directory too, because the runner looks for them there and
  // also starts them in it.
  install_tools(R"(D:\OS\Sys)");
  EXPECT_EQ(platform::system_directory(runner_.machine), R"(D:\OS\Sys)");
  EXPECT_EQ(svc_control::run_repair(runner_, RepairFix::winsock_reset), svc_control::ToolResult{});
  const auto records = this->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["cwd"], native(R"(D:\OS\Sys)").string());
}

// Keeps a registry in a temporary directory. dir_ is declared before registry_ because registry_
// is built from its path.
class Ipv6State : public ::testing::Test {
 protected:
  static constexpr std::string_view kKey = R"(SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters)";
  // Creates the key on the first call and opens the same one on later calls, so a test that needs
  // the key to be missing must not call it beforehand.
  platform::RegistryKey key() const {
    auto made =
        platform::create_registry_key(registry_, platform::RootKey::LocalMachine, kKey, platform::kKeyAllAccess);
    EXPECT_TRUE(made);
    return *made;
  }
  test_support::TempDir dir_;
  platform::Registry registry_{dir_.path()};
};

TEST_F(Ipv6State, OnlyBitZeroOfA32BitValueTurnsIpv6Off) {
  struct Case {
    std::string_view name;
    std::optional<platform::RegistryValue> value;  // none: the key without the value
    // The value the function must return: true means that IPv6 is still on.
    bool usable;
  };
  // Only the lowest bit counts: 0xFF and 0x01 have it set, 0x20 does not. A value of another type,
  // or a DWORD that is not four bytes long, is treated as if missing, although the 64-bit value
  // and the three bytes carry that bit as well.
  const Case cases[] = {
      {"all components off", platform::registry_dword_value(0xFF), false},
      {"bit 0 alone", platform::registry_dword_value(0x01), false},
      {"prefer IPv4 only", platform::registry_dword_value(0x20), true},
      {"zero", platform::registry_dword_value(0), true},
      {"missing value", std::nullopt, true},
      {"text value", platform::registry_string_value("255"), true},
      {"64-bit value", platform::registry_qword_value(0xFF), true},
      {"three bytes", platform::RegistryValue{platform::kRegDword, std::string("\xff\x00\x00", 3)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key stays from case to case, so the last value is deleted to make the missing-value case
    // real. The first case has nothing to delete, which is why that result is ignored.
    const auto k = key();
    (void)platform::delete_registry_value(k, "DisabledComponents");
    if (c.value) ASSERT_TRUE(platform::set_registry_value(k, "DisabledComponents", *c.value));
    EXPECT_EQ(svc_control::ipv6_disabled_components(registry_), c.usable);
  }
}

TEST_F(Ipv6State, AMissingKeyOrAFailedReadLeavesIpv6On) {
  EXPECT_TRUE(svc_control::ipv6_disabled_components(registry_));
  ASSERT_TRUE(platform::set_registry_dword(key(), "DisabledComponents", 0xFF));
  EXPECT_FALSE(svc_control::ipv6_disabled_components(registry_));
  // The new registry reads the same directory, where 0xFF is still stored, so only the failed read
  // can turn the answer back to true.
  platform::RegistryOptions failing;
  failing.fail_reads_with = platform::kErrorAccessDenied;
  EXPECT_TRUE(svc_control::ipv6_disabled_components(platform::Registry(dir_.path(), failing)));
}

}  // namespace
