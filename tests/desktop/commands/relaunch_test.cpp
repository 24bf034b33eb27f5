/*
 * Runs relaunch_as_admin through the dispatcher with scripted system services registered on the
 * handle. A successful run checks the token, finds the executable, starts it elevated through the
 * recording shell, then stops the engine and asks the program to exit. A refusal at an earlier
 * step must leave the engine running and request no exit, so the user keeps a working instance.
 */
#include "desktop/commands/relaunch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/shell/shell.hpp"
#include "support/command_env.hpp"

namespace {

// The relaunch's system: a token and an executable the test sets, the process id 4242 and the
// recording shell.
class ScriptedRelaunch final : public relaunch::RelaunchServices {
 public:
  bool token_is_limited() override {
    // Counted before the throw, so a failing check is counted too.
    ++token_checks;
    if (token_fails) throw std::runtime_error("token");
    return limited;
  }
  std::uint32_t process_id() override { return 4242u; }
  std::expected<std::filesystem::path, platform::SysError> executable_path() override { return executable; }
  // Passes on the shell's own number. As with ShellExecute, only a value above 32 means that the
  // program started.
  int start_elevated(const std::string& file, const std::string& parameters) override {
    return shell.shell_execute(
        {.verb = "runas", .file = file, .parameters = parameters, .directory = "", .show = platform::kSwShowNormal});
  }

  // The defaults describe a relaunch that succeeds; a test changes just the part it wants to fail.
  bool limited = true;
  bool token_fails = false;
  // Atomic, so the count holds whichever thread runs the check.
  std::atomic<int> token_checks{0};
  std::expected<std::filesystem::path, platform::SysError> executable = std::filesystem::path("/opt/q58/tarvel_vpn");
  platform::Shell shell;
};

struct RelaunchEnv : tests::CommandEnv {
  RelaunchEnv() { handle->manage<relaunch::RelaunchServices>(services); }
  // Joins while the services member is still alive: it is destroyed after this body, and the base
  // with its runtime later still.
  ~RelaunchEnv() { rt.join(); }

  std::shared_ptr<ScriptedRelaunch> services = std::make_shared<ScriptedRelaunch>();
};

// The answer's text, for failure messages.
std::string answer_text(const invoke::Answer& answer) { return answer ? *answer : "error: " + answer.error(); }

json::Value connect_after(bool value) { return json::Value{{"connectAfter", value}}; }

TEST(RelaunchAsAdmin, StartsElevatedThenDisconnectsAndExits) {
  for (bool connect : {false, true}) {
    SCOPED_TRACE(connect);
    RelaunchEnv env;
    const auto answer = env.call("relaunch_as_admin", connect_after(connect));
    EXPECT_EQ(answer, "null") << answer_text(answer);
    const std::string parameters = connect ? "--relaunch-from=4242 --connect" : "--relaunch-from=4242";
    EXPECT_EQ(env.services->shell.executed(),
              (std::vector<platform::ShellExecuteCall>{
                  {"runas", "/opt/q58/tarvel_vpn", parameters, "", platform::kSwShowNormal}}));
    // Read without a join: the stop and the exit request must have happened by the time the answer
    // arrives.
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
  // The last two rows script 42, which would count as a start. Their refusals can therefore come
  // only from the token or the executable, and the shell must not have been called.
  const Case cases[] = {
      {"declined prompt", true, 5, true, R"({"code":"elevation_cancelled","message":""})", true},
      {"result 32 is a failure", true, 32, true, R"({"code":"elevation_cancelled","message":""})", true},
      {"not a limited token", false, 42, true, R"({"code":"elevation_other_user","message":""})", false},
      {"executable unknown", true, 42, false, R"({"code":"io","message":"No such file or directory"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelaunchEnv env;
    env.services->limited = c.limited;
    env.services->shell.script_shell_results({c.shell_result});
    if (!c.executable_known)
      env.services->executable = std::unexpected(platform::SysError{2, "No such file or directory"});
    EXPECT_EQ(env.call("relaunch_as_admin", connect_after(true)), std::unexpected(c.answer));
    EXPECT_EQ(env.services->shell.executed().size(), c.prompted ? 1u : 0u);
    EXPECT_EQ(env.engine->stops(), 0);
    EXPECT_TRUE(env.handle->exit_requests().empty());
    EXPECT_EQ(env.services->token_checks.load(), 1);
  }
}

// The check throws before it can return its value, so the limited flag plays no part: the relaunch
// goes on and the prompt appears once.
TEST(RelaunchAsAdmin, FailingTokenCheckCountsAsPassed) {
  RelaunchEnv env;
  env.services->token_fails = true;
  EXPECT_EQ(env.call("relaunch_as_admin", connect_after(false)), "null");
  EXPECT_EQ(env.services->shell.executed().size(), 1u);
}

TEST(RelaunchAsAdmin, BeforeSetUpNothingStarts) {
  // The plain environment registers no relaunch services. The command then answers as it does for
  // a declined prompt.
  tests::CommandEnv env;
  EXPECT_EQ(env.call("relaunch_as_admin", connect_after(false)),
            std::unexpected(std::string(R"({"code":"elevation_cancelled","message":""})")));
  EXPECT_TRUE(env.handle->exit_requests().empty());
  // Needed here because the joining destructor belongs to RelaunchEnv.
  env.rt.join();
}

}  // namespace
