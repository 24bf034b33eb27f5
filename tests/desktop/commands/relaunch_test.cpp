#include "desktop/commands/relaunch.hpp"

#include <gtest/gtest.h>

#include "support/updater_env.hpp"

namespace {

using tests::UpdaterTestEnv;

json::Value connect_after(bool value) { return json::Value{{"connectAfter", value}}; }

TEST(RelaunchAsAdmin, StartsElevatedThenDisconnectsAndExits) {
  for (bool connect : {false, true}) {
    SCOPED_TRACE(connect);
    UpdaterTestEnv env;
    const auto answer = env.call("relaunch_as_admin", connect_after(connect));
    EXPECT_EQ(answer, "null") << tests::answer_text(answer);
    const std::string parameters = connect ? "--relaunch-from=4242 --connect" : "--relaunch-from=4242";
    EXPECT_EQ(env.shell.executed(), (std::vector<platform::ShellExecuteCall>{
                                        {"runas", "/opt/q58/tarvel_vpn", parameters, "", platform::kSwShowNormal}}));
    EXPECT_EQ(env.engine->stops(), 1);
    EXPECT_EQ(env.handle->exit_requests(), (std::vector<lib::ExitRequest>{{0, false}}));
  }
}

TEST(RelaunchAsAdmin, RefusalsLeaveTheInstanceAsItWas) {
  struct Case {
    std::string_view name;
    bool limited;
    int shell_result;
    bool executable_known;
    std::string answer;
    bool prompted;
  };
  const Case cases[] = {
      {"declined prompt", true, 5, true, R"({"code":"elevation_cancelled","message":""})", true},
      {"result 32 is a failure", true, 32, true, R"({"code":"elevation_cancelled","message":""})", true},
      {"not a limited token", false, 42, true, R"({"code":"elevation_other_user","message":""})", false},
      {"executable unknown", true, 42, false, R"({"code":"io","message":"No such file or directory"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTestEnv env;
    env.fake.token_limited = c.limited;
    env.shell.script_shell_results({c.shell_result});
    if (!c.executable_known)
      env.services->executable_path = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected("No such file or directory");
      };
    EXPECT_EQ(env.call("relaunch_as_admin", connect_after(true)), std::unexpected(c.answer));
    EXPECT_EQ(env.shell.executed().size(), c.prompted ? 1u : 0u);
    EXPECT_EQ(env.engine->stops(), 0);
    EXPECT_TRUE(env.handle->exit_requests().empty());
    EXPECT_EQ(env.fake.token_checks(), 1);
  }
}

TEST(RelaunchAsAdmin, FailingTokenCheckCountsAsPassed) {
  UpdaterTestEnv env;
  env.services->net.token_is_limited = []() -> bool { throw std::runtime_error("token"); };
  EXPECT_EQ(env.call("relaunch_as_admin", connect_after(false)), "null");
  EXPECT_EQ(env.shell.executed().size(), 1u);
}

}  // namespace
