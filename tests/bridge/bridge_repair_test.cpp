// The repairs through the test bridge: the program's own repair_system and fix_tcp_tuning with
// the system tools' stand-ins in the bridge's system directory and no service, as the interface
// calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bridge/http_client.hpp"
#include "bridge/suite_bridge.hpp"
#include "core/base/json/json.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/env_var.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace {

using bridge_test::get;
using bridge_test::post;

class BridgeRepair : public bridge_test::SuiteBridge<false> {
 protected:
  // The bridge's drive holds the tools; they report under the bridge's platform root.
  static void SetUpTestSuite() {
    // Comes first because the platform root, the drive and the record all lie inside this
    // directory.
    dir_ = new test_support::TempDir();
    platform_root_ = new test_support::EnvVar("Q58_PLATFORM_ROOT", (dir_->path() / "platform").string());
    const platform::MachineOptions machine{.drive_root = dir_->path() / "drive"};
    for (const char* tool : {"ipconfig.exe", "netsh.exe", R"(WindowsPowerShell\v1.0\powershell.exe)"}) {
      // Turns the Windows path of the tool into its place under the drive root, the netsh one
      // being C:\Windows\System32\netsh.exe.
      const auto target = *platform::native_path(
          machine.drive_root, platform::in_system_directory(platform::kDefaultSystemDirectory, tool));
      // copy_file does not create missing directories, and PowerShell sits two levels deeper than
      // the other tools.
      std::filesystem::create_directories(target.parent_path());
      std::filesystem::copy_file(test_support::fake_tool_path(), target);
    }
    // Started last, once the tools and the environment variable are in place.
    start(machine);
  }
  static void TearDownTestSuite() {
    // The base teardown runs while the variable's holder still exists; the exchange then leaves a
    // null pointer instead of a dangling one.
    SuiteBridge::TearDownTestSuite();
    delete std::exchange(platform_root_, nullptr);
  }

  // Both arguments are spliced into the request unescaped, so args must already be valid JSON
  // text.
  static bridge_test::Reply call(std::string_view cmd, std::string_view args) {
    return post(port(), "/invoke", R"({"cmd":")" + std::string(cmd) + R"(","args":)" + std::string(args) + "}");
  }
  // Replaces the whole knobs file, so each call must carry every setting wanted and come before
  // the command it is meant to steer.
  static void knobs(const nlohmann::json& all) {
    std::filesystem::create_directories(dir_->path() / "platform/fake-tool");
    std::ofstream(dir_->path() / "platform/fake-tool/knobs.json") << all.dump();
  }
  // Names the tools in the order of their records, one JSON object per line. A record file that
  // does not exist yet reads as no lines and gives an empty list.
  static std::vector<std::string> tools_run() {
    std::vector<std::string> out;
    std::ifstream in(dir_->path() / "platform/fake-tool/record.jsonl");
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line)["tool"].get<std::string>());
    return out;
  }
  // Climbs two levels from the test fixtures to reach the interface's own: /repo/tests/fixtures
  // leads to /repo/ui/tests/fixtures.
  static json::Value ui_fixture(std::string_view name) {
    std::ifstream in(std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" /
                     "fixtures" / (std::string(name) + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    return json::Value::parse(text.str());
  }

  static inline test_support::EnvVar* platform_root_ = nullptr;
};

TEST_F(BridgeRepair, TheCommandsAnswerWhatTheInterfaceIsScriptedWith) {
  const auto rejected = call("repair_system", R"({"fix":3})");
  EXPECT_EQ(rejected.status, 422);
  EXPECT_EQ(rejected.body,
            R"("invalid args `fix` for command `repair_system`: invalid type: integer `3`, expected a string")");
  // A badly typed argument must be refused before any tool starts. The check needs an empty
  // record, so it holds only while no earlier test of the suite has run a tool.
  EXPECT_TRUE(tools_run().empty());

  const auto flushed = call("repair_system", R"({"fix":"dns_flush"})");
  ASSERT_EQ(flushed.status, 200) << flushed.body;
  EXPECT_EQ(json::Value::parse(flushed.body), ui_fixture("repair_system-done"));

  // Not elevated: netsh through the consent prompt, which the stand-in grants; the policy keeps
  // auto-tuning off.
  knobs({{"powershell.exe", {{"stdout", {{{"when", ""}, {"text", "policy:Disabled"}}}}}}});
  const auto fixed = call("fix_tcp_tuning", "{}");
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(json::Value::parse(fixed.body), ui_fixture("fix_tcp_tuning-not-fixed"));
  // The record accumulates, so ipconfig.exe from the flush above comes before the two tools of the
  // tuning fix.
  EXPECT_EQ(tools_run(), (std::vector<std::string>{"ipconfig.exe", "netsh.exe", "powershell.exe"}));

  const auto recorded = json::Value::parse(get(port(), "/control/recorded").body);
  // Only netsh went through the prompt; ipconfig and PowerShell are in the tools' record but not
  // here.
  ASSERT_EQ(recorded["shellExecuteEx"].size(), 1u) << recorded.dump();
  EXPECT_EQ(recorded["shellExecuteEx"][0], (json::Value{{"verb", "runas"},
                                                        {"file", R"(C:\Windows\System32\netsh.exe)"},
                                                        {"parameters", "int tcp set global autotuninglevel=normal"},
                                                        {"show", 0}}));
}

TEST_F(BridgeRepair, TheElevationDoorScriptsThePrompt) {
  // The answer has to be scripted before the command that raises the prompt.
  ASSERT_EQ(post(port(), "/control/elevation", R"({"answers":["decline"]})").status, 200);
  const auto declined = call("fix_tcp_tuning", "{}");
  EXPECT_EQ(declined.status, 422);
  EXPECT_EQ(json::Value::parse(declined.body), ui_fixture("repair_system-error-elevation-cancelled"));
  // An unknown answer word and a body without answers are both rejected as bad requests.
  EXPECT_EQ(post(port(), "/control/elevation", R"({"answers":["maybe"]})").status, 400);
  EXPECT_EQ(post(port(), "/control/elevation", R"({})").status, 400);
}

}  // namespace
