/*
 * Drives the fix_tcp_tuning command, which sets the TCP auto-tuning level back to normal and then
 * checks the result. The level is set by a service that offers tcp_tuning, or else by netsh, run
 * through the consent prompt or directly when already elevated. After a successful set, PowerShell
 * reads the level: a disabled one answers false, while a normal or unreadable one answers true,
 * logs the fix and reconnects a connection that is up or coming up. Errors in setting the level
 * end the command before the check and leave no log line.
 */
#include "desktop/commands/tcp_tuning_fix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/repair_fixture.hpp"

using connection_status::ConnectionState;
using platform::ElevationAnswer;
using test_support::answer_value;
using test_support::error_value;
using test_support::FakeService;
using test_support::kNetsh;
using test_support::parsed;

namespace {

constexpr std::string_view kFixed = "Автонастройка окна TCP возвращена к норме";
// Expected for a plain "Disabled" reading as well as for "policy:Disabled": a level still off
// after a successful set is put down to policy.
constexpr std::string_view kPolicy = "Автонастройку окна TCP вернуть не удалось: её задаёт групповая политика";
constexpr std::string_view kReconnecting =
    "Переподключаюсь к той же локации, чтобы соединение с сервером открылось с нормальным окном";

nlohmann::json query_says(std::string_view text) { return {{"stdout", {{{"when", ""}, {"text", text}}}}}; }

class TcpTuningFix : public test_support::Repairs {
 protected:
  invoke::Answer fix() { return env.call("fix_tcp_tuning", json::Value::object()); }
  // Writes the shared status directly, without the engine taking part. The command's choice to
  // reconnect depends on this value.
  void status(ConnectionState state) { env.app->runtime->connection_status.write()->status = state; }
};

TEST_F(TcpTuningFix, AServiceThatOffersItSetsTheLevelAndTheProgramChecksAndReconnects) {
  struct Case {
    std::string name;
    ConnectionState status;
    // What the scripted engine returns for a reconnection. The count in the next field is of
    // attempts, so the failing case also expects 1.
    std::expected<bool, command_error::CommandError> reconnect;
    int reconnects;
    std::vector<std::string> log;
  };
  const command_error::CommandError boom = command_error::error_with_message(command_error::Code::internal, "boom");
  const Case cases[] = {
      {"disconnected", ConnectionState::disconnected, true, 0, {std::string(kFixed)}},
      {"connected", ConnectionState::connected, true, 1, {std::string(kFixed), std::string(kReconnecting)}},
      {"connecting", ConnectionState::connecting, true, 1, {std::string(kFixed), std::string(kReconnecting)}},
      {"disconnecting", ConnectionState::disconnecting, true, 0, {std::string(kFixed)}},
      {"the reconnection fails",
       ConnectionState::connected,
       std::unexpected(boom),
       1,
       {std::string(kFixed), std::string(kReconnecting), "Переподключение после исправления окна TCP: internal boom"}},
  };
  FakeService fake(service_root.path());
  fake.register_running();
  fake.set_hello(Q58_VERSION, {"tcp_tuning"});
  pipe_to(fake);
  // The reading ends in a line break, as console output does, and must still count as fixed. One
  // setting serves all five cases.
  drive.knobs({{"powershell.exe", query_says("Normal\r\n")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.app->runtime->log_ring.lock()->clear();
    status(c.status);
    env.engine->reconnect_answer = c.reconnect;
    const int before = env.engine->reconnects();
    // The answer stays true even when the reconnection fails: the level was fixed, and the failure
    // appears only as a third log line, "internal boom".
    EXPECT_EQ(answer_value(fix()), json::Value(true));
    EXPECT_EQ(env.engine->reconnects() - before, c.reconnects);
    EXPECT_EQ(app_log(), c.log);
    EXPECT_EQ(fake.all_requests().back(), (json::Value{{"cmd", "tcp_tuning"}}));
  }
  // The service set the level in its own process, so neither netsh nor a prompt may appear here.
  // The program's own part is the PowerShell check.
  EXPECT_TRUE(records_of("netsh.exe").empty());
  EXPECT_TRUE(shell.executed_ex().empty());
}

// Code and message reach the caller unchanged. The empty records show that the error is final: no
// netsh run follows and the level is not checked.
TEST_F(TcpTuningFix, TheServicesOwnErrorIsTheAnswer) {
  FakeService fake(service_root.path());
  fake.register_running();
  fake.set_hello(Q58_VERSION, {"tcp_tuning"});
  fake.script("tcp_tuning", FakeService::answer({{"ok", false},
                                                 {"code", "tcp_tuning_failed"},
                                                 {"message", "tcp auto-tuning reset failed: netsh exit 1"}}));
  pipe_to(fake);
  EXPECT_EQ(answer_value(fix()), error_value("tcp_tuning_failed", "tcp auto-tuning reset failed: netsh exit 1"));
  EXPECT_TRUE(drive.records().empty());
  EXPECT_TRUE(shell.executed_ex().empty());
}

TEST_F(TcpTuningFix, WithoutTheServiceNetshRunsThroughTheConsentPrompt) {
  struct Case {
    std::string name;
    ElevationAnswer elevation;
    nlohmann::json netsh;
    std::string query;
    json::Value answer;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"fixed", ElevationAnswer::consent, nlohmann::json::object(), "Normal", json::Value(true), {std::string(kFixed)}},
      {"an unreadable check counts as fixed",
       ElevationAnswer::consent,
       nlohmann::json::object(),
       "",
       json::Value(true),
       {std::string(kFixed)}},
      {"declined",
       ElevationAnswer::decline,
       nlohmann::json::object(),
       "Normal",
       error_value("elevation_cancelled", "elevation_cancelled"),
       {}},
      {"no process handle",
       ElevationAnswer::no_handle,
       nlohmann::json::object(),
       "Normal",
       error_value("tcp_tuning_failed", "ShellExecuteEx: no process handle"),
       {}},
      {"netsh exit 1",
       ElevationAnswer::consent,
       {{"exit_code", 1}},
       "Normal",
       error_value("tcp_tuning_failed", "netsh exit 1"),
       {}},
      {"still disabled",
       ElevationAnswer::consent,
       nlohmann::json::object(),
       "Disabled",
       json::Value(false),
       {std::string(kPolicy)}},
      {"kept off by policy",
       ElevationAnswer::consent,
       nlohmann::json::object(),
       "policy:Disabled",
       json::Value(false),
       {std::string(kPolicy)}},
  };
  // Set once for the whole table: with a connection up, each fixed case must reconnect, and a case
  // that does not reconnect has its outcome as the reason.
  status(ConnectionState::connected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.app->runtime->log_ring.lock()->clear();
    shell.script_elevation({c.elevation});
    drive.knobs({{"netsh.exe", c.netsh}, {"powershell.exe", query_says(c.query)}});
    const int before = env.engine->reconnects();
    EXPECT_EQ(answer_value(fix()), c.answer);
    ASSERT_FALSE(shell.executed_ex().empty());
    EXPECT_EQ(shell.executed_ex().back(),
              (platform::ShellExecuteCall{.verb = "runas",
                                          .file = std::string(kNetsh),
                                          .parameters = "int tcp set global autotuninglevel=normal",
                                          .directory = "",
                                          .show = platform::kSwHide}));
    // The table lists only the line about the fix; the reconnection line is added here. A fixed
    // case thus expects kFixed and kReconnecting with one more reconnect, "still disabled" expects
    // kPolicy and no reconnect, and a declined prompt expects an empty log.
    if (c.log.size() == 1 && c.log[0] == kFixed) {
      EXPECT_EQ(env.engine->reconnects(), before + 1);
      EXPECT_EQ(app_log(), (std::vector<std::string>{std::string(kFixed), std::string(kReconnecting)}));
    } else {
      EXPECT_EQ(env.engine->reconnects(), before);
      EXPECT_EQ(app_log(), c.log);
    }
  }
}

TEST_F(TcpTuningFix, AlreadyElevatedNetshRunsDirectly) {
  repair->elevated = true;
  struct Case {
    std::string name;
    nlohmann::json netsh;
    json::Value answer;
  };
  const Case cases[] = {
      {"fixed", nlohmann::json::object(), json::Value(true)},
      {"exit 1", {{"exit_code", 1}}, error_value("tcp_tuning_failed", "netsh exit 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive.knobs({{"netsh.exe", c.netsh}, {"powershell.exe", query_says("Normal")}});
    EXPECT_EQ(answer_value(fix()), c.answer);
  }
  const auto runs = records_of("netsh.exe");
  ASSERT_EQ(runs.size(), 2u);
  // A direct start passes five separate arguments, where the shell call in the test above carries
  // the same words in one parameter string.
  EXPECT_EQ(runs[0]["args"], nlohmann::json({"int", "tcp", "set", "global", "autotuninglevel=normal"}));
  EXPECT_TRUE(shell.executed_ex().empty());
}

// The limit is thirty seconds, half of what a repair through the service executable gets, and the
// netsh process must be gone afterwards.
TEST_F(TcpTuningFix, ADirectNetshPastThirtySecondsIsEnded) {
  repair->elevated = true;
  drive.knobs({{"netsh.exe", {{"hang", true}}}});
  drive.advance_once_started(1);
  EXPECT_EQ(answer_value(fix()), error_value("tcp_tuning_failed", "timeout"));
  EXPECT_GE(drive.elapsed_ms(), 30'000);
  const auto runs = records_of("netsh.exe");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(test_support::ToolDrive::process_gone(runs[0]["pid"].get<std::uint32_t>()));
  // A set that failed is not followed by the check, so PowerShell is not started.
  EXPECT_TRUE(records_of("powershell.exe").empty());
}

// Both local ways need the system directory to find netsh. The failure must come before the start,
// so without elevation the user sees no prompt.
TEST_F(TcpTuningFix, WithoutASystemDirectoryTheLocalPathFails) {
  for (const bool elevated : {false, true}) {
    SCOPED_TRACE(elevated);
    repair->elevated = elevated;
    repair->tools.machine.system_directory = "";
    EXPECT_EQ(answer_value(fix()), error_value("tcp_tuning_failed", "system dir"));
  }
  EXPECT_TRUE(shell.executed_ex().empty());
}

}  // namespace
