/*
 * Checks how PowerShell's printed answer about TCP autotuning becomes a level: first the parsing
 * alone, then the whole query on a test drive. The query tests share a fixture in which install
 * puts powershell.exe in place, knobs sets what it prints or how it ends, and records tells what
 * was started. A missing or unusable answer shows as an empty optional, not as an error.
 */
#include "desktop/measurements/tcp_tuning.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/tool_drive.hpp"

using tcp_tuning::TcpAutotuning;

namespace {

constexpr std::string_view kPowerShell = R"(WindowsPowerShell\v1.0\powershell.exe)";

// The trimmed text must match as a whole, in any letter case: "EXPERIMENTAL" is normal, but
// "Normal\r\nDisabled" is nothing. The restricted and experimental levels count as normal. A
// "policy:" prefix turns disabled into disabled_by_policy and leaves "policy:Normal" at normal.
TEST(ReadAutotuning, Levels) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<TcpAutotuning> level;
  };
  const Case cases[] = {
      {"normal with a line break", "Normal\r\n", TcpAutotuning::normal},
      {"disabled", "Disabled", TcpAutotuning::disabled},
      {"policy disabled", "policy:Disabled", TcpAutotuning::disabled_by_policy},
      {"policy normal", "policy:Normal", TcpAutotuning::normal},
      {"policy restricted", "policy:restricted\n", TcpAutotuning::normal},
      {"policy alone", "policy:", std::nullopt},
      {"policy and blanks", "  policy:  ", std::nullopt},
      {"policy other", "policy:Other", std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks", " \r\n\t", std::nullopt},
      {"other", "Other", std::nullopt},
      {"highly restricted", "highlyrestricted", TcpAutotuning::normal},
      {"restricted", "Restricted", TcpAutotuning::normal},
      {"experimental", "EXPERIMENTAL", TcpAutotuning::normal},
      {"two lines", "Normal\r\nDisabled", std::nullopt},
      {"not UTF-8", "\xff\xfe", std::nullopt},
      {"disabled then a stray byte", "Disabled\xff", std::nullopt},
      // Unicode white space around the level is trimmed too.
      {"no-break spaces", "\u00a0Disabled\u00a0", TcpAutotuning::disabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp_tuning::read_autotuning(c.output), c.level);
  }
}

class QueryAutotuning : public ::testing::Test {
 protected:
  test_support::ToolDrive drive;
};

TEST_F(QueryAutotuning, AnswersPowerShellsOutput) {
  struct Case {
    std::string name;
    nlohmann::json knobs;
    std::optional<TcpAutotuning> level;
  };
  const Case cases[] = {
      {"normal", {{"stdout", {{{"when", ""}, {"text", "Normal\r\n"}}}}}, TcpAutotuning::normal},
      {"policy", {{"stdout", {{{"when", ""}, {"text", "policy:Disabled\r\n"}}}}}, TcpAutotuning::disabled_by_policy},
      // The exit code is not looked at.
      {"failing exit", {{"exit_code", 1}, {"stdout", {{{"when", ""}, {"text", "Disabled"}}}}}, TcpAutotuning::disabled},
      {"no output", nlohmann::json::object(), std::nullopt},
  };
  drive.install(kPowerShell);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive.knobs({{"powershell.exe", c.knobs}});
    EXPECT_EQ(tcp_tuning::query_autotuning_now(drive.tools()), c.level);
  }
}

// No output is scripted, so the answer is empty and the command line is what counts. The script's
// 'policy:' prefix is the one read_autotuning looks for, so the two must change together.
TEST_F(QueryAutotuning, StartsPowerShellWithTheScriptAndTheSystemsModules) {
  drive.install(kPowerShell);
  EXPECT_EQ(tcp_tuning::query_autotuning_now(drive.tools()), std::nullopt);
  const auto records = drive.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["tool"], "powershell.exe");
  EXPECT_EQ(records[0]["args"],
            nlohmann::json({"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                            "$s=Get-NetTCPSetting -SettingName Internet -ErrorAction SilentlyContinue;if($s."
                            "AutoTuningLevelEffective -eq 'GroupPolicy'){'policy:'+$s.AutoTuningLevelGroupPolicy}"
                            "else{$s.AutoTuningLevelLocal}"}));
  EXPECT_EQ(records[0]["PSModulePath"], R"(C:\Windows\System32\WindowsPowerShell\v1.0\Modules)");
}

TEST_F(QueryAutotuning, NoAnswerWithoutAUsablePowerShell) {
  struct Case {
    std::string name;
    bool installed;
    std::string system_dir;
  };
  // The case without powershell.exe has to come first, because the drive is shared and the later
  // cases install it. The long directory has 3 + 257 = 260 characters.
  const Case cases[] = {
      {"no powershell.exe", false, std::string(platform::kDefaultSystemDirectory)},
      {"no system directory", true, ""},
      {"system directory too long", true, "C:\\" + std::string(257, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) drive.install(kPowerShell);
    // A started tool would print Normal, so an empty answer with no records shows that nothing was
    // launched.
    drive.knobs({{"powershell.exe", {{"stdout", {{{"when", ""}, {"text", "Normal"}}}}}}});
    EXPECT_EQ(tcp_tuning::query_autotuning_now(drive.tools(c.system_dir)), std::nullopt);
    EXPECT_TRUE(drive.records().empty());
  }
}

TEST_F(QueryAutotuning, AHangingPowerShellIsEndedAtFifteenSeconds) {
  drive.install(kPowerShell);
  drive.knobs({{"powershell.exe", {{"hang", true}, {"stdout", {{{"when", ""}, {"text", "Normal"}}}}}}});
  // Arranged beforehand, because the query below blocks this thread until it has an answer.
  drive.advance_once_started(1);
  EXPECT_EQ(tcp_tuning::query_autotuning_now(drive.tools()), std::nullopt);
  EXPECT_GE(drive.elapsed_ms(), 15'000);
  const auto records = drive.records();
  ASSERT_EQ(records.size(), 1u);
  // The process itself must be gone, not just given up on, and its scripted Normal must not count
  // as an answer.
  EXPECT_TRUE(test_support::ToolDrive::process_gone(records[0]["pid"].get<std::uint32_t>()));
}

}  // namespace
