#include "desktop/commands/system_repair.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/exe_names.hpp"
#include "desktop/service_client/service_access.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/system/process.hpp"
#include "support/repair_fixture.hpp"

using platform::ElevationAnswer;
using test_support::answer_value;
using test_support::error_value;
using test_support::FakeService;
using test_support::kServiceExe;
using test_support::parsed;
using test_support::Repairs;
using test_support::ui_fixture;

namespace {

// The service's file name, by which its stand-in takes its knobs and records its runs.
const std::string kServiceFile(service_client::kServiceExeName);

// Names match exactly, with no folding of case: DNS_FLUSH is unknown although dns_flush is a fix.
// The message repeats the rejected name whole, even at 300 letters.
TEST_F(Repairs, UnknownNamesStartNothingAndLogNothing) {
  struct Case {
    std::string name;
    std::string fix;
  };
  const Case cases[] = {
      {"upper case", "DNS_FLUSH"},
      {"one capital", "Winsock_reset"},
      {"empty", ""},
      {"long", std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_value(repair_system(c.fix)), error_value("repair_failed", "unknown fix " + c.fix));
  }
  EXPECT_TRUE(app_log().empty());
  EXPECT_TRUE(drive.records().empty());
  EXPECT_TRUE(shell.executed_ex().empty());
}

TEST_F(Repairs, AFixThatIsNotTextIsRejectedByTheArguments) {
  // A number stands where text is expected, so the call fails with plain text and starts nothing.
  // A repair's own error would parse to an object with code and message.
  const auto answer = repair_system(3);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(parsed(answer.error()).is_object());  // the argument decoder's text, not a repair's error
  EXPECT_TRUE(drive.records().empty());
  EXPECT_TRUE(app_log().empty());
}

TEST_F(Repairs, TheDnsFlushRunsHereEvenWithAServiceThatOffersRepairs) {
  FakeService fake(service_root.path());
  fake.register_running();
  pipe_to(fake);
  struct Case {
    std::string name;
    nlohmann::json knobs;
    json::Value answer;
    std::string log;
  };
  // The message gives the command line and not the exit code, so exit code 1 here and the timeout
  // in the next test produce the same error.
  const json::Value failure = error_value("repair_failed", "ipconfig.exe /flushdns");
  const Case cases[] = {
      {"flushed", nlohmann::json::object(), parsed(R"({"reboot":false})"),
       "Проверка Windows: исправление dns_flush выполнено"},
      {"exit 1",
       {{"exit_code", 1}},
       failure,
       "Проверка Windows: исправление dns_flush не удалось: repair_failed ipconfig.exe /flushdns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is compared as a whole vector, so the previous case's line must go first.
    env.app->runtime->log_ring.lock()->clear();
    drive.knobs({{"ipconfig.exe", c.knobs}});
    EXPECT_EQ(answer_value(repair_system("dns_flush")), c.answer);
    EXPECT_EQ(app_log(), std::vector<std::string>{c.log});
  }
  const auto records = records_of("ipconfig.exe");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["args"], nlohmann::json({"/flushdns"}));
  EXPECT_TRUE(fake.all_requests().empty());
  EXPECT_TRUE(shell.executed_ex().empty());
}

TEST_F(Repairs, AHangingDnsFlushIsEndedAtFifteenSeconds) {
  drive.knobs({{"ipconfig.exe", {{"hang", true}}}});
  drive.advance_once_started(1);
  EXPECT_EQ(answer_value(repair_system("dns_flush")), error_value("repair_failed", "ipconfig.exe /flushdns"));
  EXPECT_GE(drive.elapsed_ms(), 15'000);
  const auto records = records_of("ipconfig.exe");
  ASSERT_EQ(records.size(), 1u);
  // A tool the program started itself is ended at its limit. A run started through the consent
  // prompt is left alive instead, as a later test checks.
  EXPECT_TRUE(test_support::ToolDrive::process_gone(records[0]["pid"].get<std::uint32_t>()));
}

// A known fix that cannot be started is still logged, unlike an unknown name. The log line joins
// code and message with a space, giving "repair_failed system dir".
TEST_F(Repairs, WithoutASystemDirectoryTheDnsFlushFails) {
  repair->tools.machine.system_directory = "";
  EXPECT_EQ(answer_value(repair_system("dns_flush")), error_value("repair_failed", "system dir"));
  EXPECT_EQ(app_log(),
            std::vector<std::string>{"Проверка Windows: исправление dns_flush не удалось: repair_failed system dir"});
}

TEST_F(Repairs, AServiceThatOffersRepairsRunsThem) {
  struct Case {
    std::string name;
    std::string fix;
    std::optional<json::Value> service_answer;  // none: the fake's success
    json::Value answer;
  };
  const json::Value refused = {
      {"ok", false}, {"code", "repair_failed"}, {"message", "netsh.exe winsock reset: exit 1"}};
  const Case cases[] = {
      {"winsock", "winsock_reset", std::nullopt, parsed(R"({"reboot":true})")},
      {"winhttp", "winhttp_proxy_reset", std::nullopt, parsed(R"({"reboot":false})")},
      {"time", "time_resync", std::nullopt, parsed(R"({"reboot":false})")},
      // An error of the service itself is final.
      {"refused", "winsock_reset", refused, error_value("repair_failed", "netsh.exe winsock reset: exit 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    fake.set_hello(Q58_VERSION, {"repair"});
    if (c.service_answer) fake.script("repair", FakeService::answer(*c.service_answer));
    pipe_to(fake);
    // The session belongs to the environment and could still hold what it learned from the
    // previous case's fake, which is gone by now.
    env.app->service_session->session.reset();
    EXPECT_EQ(answer_value(repair_system(c.fix)), c.answer);
    const auto sent = fake.all_requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (json::Value{{"cmd", "repair"}, {"fix", c.fix}}));
  }
  // This covers the refused case too: an error sent back by the service is not followed by a
  // second try through the executable.
  EXPECT_TRUE(shell.executed_ex().empty());
  EXPECT_TRUE(drive.records().empty());
}

// The service is of no use in four ways: stopped, running without the feature, taking the request
// without answering, or behind a pipe server that is not accepted. Each case must add exactly one
// shell start and still end in success.
TEST_F(Repairs, AServiceThatCannotRepairLeadsToTheExecutable) {
  struct Case {
    std::string name;
    bool running;
    std::vector<std::string> features;
    bool silent;
    bool untrusted;
  };
  const Case cases[] = {
      {"stopped", false, {"repair"}, false, false},
      {"no repair feature", true, {"tcp_tuning"}, false, false},
      {"silent pipe", true, {"repair"}, true, false},
      {"untrusted pipe server", true, {"repair"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    if (!c.running)
      fake.register_stopped();
    else if (c.untrusted)
      fake.register_running(1);
    else
      fake.register_running();
    fake.set_hello(Q58_VERSION, c.features);
    // The hello still offers repair, so the request goes out and gets no reply. Silence leads on
    // to the executable, while an error the service sends back is final.
    if (c.silent) fake.script("repair", FakeService::silence());
    pipe_to(fake, c.silent);
    env.app->service_session->session.reset();
    const std::size_t prompts = shell.executed_ex().size();
    EXPECT_EQ(answer_value(repair_system("time_resync")), parsed(R"({"reboot":false})"));
    EXPECT_EQ(shell.executed_ex().size(), prompts + 1);
  }
}

// This test registers no service, so the fix goes to the prompt. Declining has its own code,
// elevation_cancelled; a start without a process handle is a repair_failed, since there is no
// process to wait for.
TEST_F(Repairs, TheExecutableThroughTheConsentPrompt) {
  struct Case {
    std::string name;
    ElevationAnswer elevation;
    nlohmann::json knobs;
    json::Value answer;
  };
  const Case cases[] = {
      {"repaired", ElevationAnswer::consent, nlohmann::json::object(), parsed(R"({"reboot":false})")},
      {"declined", ElevationAnswer::decline, nlohmann::json::object(),
       error_value("elevation_cancelled", "elevation_cancelled")},
      {"no process handle", ElevationAnswer::no_handle, nlohmann::json::object(),
       error_value("repair_failed", "ShellExecuteEx: no process handle")},
      {"the verb failed",
       ElevationAnswer::consent,
       {{"exit_code", 1}},
       error_value("repair_failed", "q58-service repair exit 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.app->runtime->log_ring.lock()->clear();
    shell.script_elevation({c.elevation});
    drive.knobs({{kServiceFile, c.knobs}});
    const auto answer = repair_system("time_resync");
    EXPECT_EQ(answer_value(answer), c.answer);
    ASSERT_FALSE(shell.executed_ex().empty());
    // Verb and fix travel in one parameter string. The elevated-start option is not part of this
    // call and shows up only in the arguments the process receives, checked after the loop.
    EXPECT_EQ(shell.executed_ex().back(), (platform::ShellExecuteCall{.verb = "runas",
                                                                      .file = std::string(kServiceExe),
                                                                      .parameters = "repair time_resync",
                                                                      .directory = "",
                                                                      .show = platform::kSwHide}));
    // The expected log text is built from the answer, already compared with the table above. Exit
    // code 1 gives "не удалось: repair_failed q58-service repair exit 1".
    const std::string outcome = answer ? "выполнено"
                                       : "не удалось: " + answer_value(answer)["code"].get<std::string>() + " " +
                                             answer_value(answer)["message"].get<std::string>();
    EXPECT_EQ(app_log(), std::vector<std::string>{"Проверка Windows: исправление time_resync " + outcome});
  }
  // Only the consented starts ran the verb, with the elevated start's mark.
  const auto records = records_of(kServiceFile);
  ASSERT_EQ(records.size(), 2u);
  const auto args = records[0]["args"].get<std::vector<std::string>>();
  // With fewer than three arguments, end() - 3 would point before the start of the vector. The
  // comparison takes the tail, so other arguments may come first.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{std::string(platform::kElevatedStartOption), "repair", "time_resync"}));
}

TEST_F(Repairs, AnExecutableThatCannotStartAnswersTheSystemsText) {
  // Without the execute right the file still exists, so the command gets past its "not found"
  // check and the start itself fails. Windows error 5 is access denied, and the answer must carry
  // the system's text for it.
  std::filesystem::permissions(drive.native(kServiceExe), std::filesystem::perms::owner_read);
  EXPECT_EQ(answer_value(repair_system("winsock_reset")),
            error_value("repair_failed", "ShellExecuteEx: " + platform::error_text(platform::windows_error(5))));
}

// The caller gets a timeout after sixty seconds, but the process goes on and stays in the outlived
// count. The repair may therefore still complete after it was reported as failed.
TEST_F(Repairs, AnElevatedRunStillGoingAfterAMinuteIsLeftRunning) {
  drive.knobs({{kServiceFile, {{"hang", true}}}});
  drive.advance_once_started(1);
  EXPECT_EQ(answer_value(repair_system("time_resync")), error_value("repair_failed", "timeout"));
  EXPECT_GE(drive.elapsed_ms(), 60'000);
  const auto records = records_of(kServiceFile);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(platform::process_alive(records[0]["pid"].get<std::uint32_t>()));
  EXPECT_EQ(repair->outlived->running(), 1u);
}

// With elevation already held no prompt appears. The command waits for the executable itself and
// puts a nonzero exit code into the message, so 3 gives "q58-service repair exit 3".
TEST_F(Repairs, AlreadyElevatedTheExecutableStartsDirectly) {
  repair->elevated = true;
  struct Case {
    std::string name;
    nlohmann::json knobs;
    json::Value answer;
  };
  const Case cases[] = {
      {"repaired", nlohmann::json::object(), parsed(R"({"reboot":false})")},
      {"exit 3", {{"exit_code", 3}}, error_value("repair_failed", "q58-service repair exit 3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive.knobs({{kServiceFile, c.knobs}});
    EXPECT_EQ(answer_value(repair_system("winhttp_proxy_reset")), c.answer);
  }
  const auto records = records_of(kServiceFile);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(args_after_machine(records[0]), (std::vector<std::string>{"repair", "winhttp_proxy_reset"}));
  EXPECT_TRUE(shell.executed_ex().empty());
}

// The limit and the answer equal those of the prompted run, but here the process must be gone
// afterwards.
TEST_F(Repairs, ADirectRunPastAMinuteIsEnded) {
  repair->elevated = true;
  drive.knobs({{kServiceFile, {{"hang", true}}}});
  drive.advance_once_started(1);
  EXPECT_EQ(answer_value(repair_system("winsock_reset")), error_value("repair_failed", "timeout"));
  EXPECT_GE(drive.elapsed_ms(), 60'000);
  const auto records = records_of(kServiceFile);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(test_support::ToolDrive::process_gone(records[0]["pid"].get<std::uint32_t>()));
}

TEST_F(Repairs, AServiceExecutableThatMayNotRunElevatedIsNotStarted) {
  struct Case {
    std::string name;
    std::string program;  // the running program, Windows form
    bool link;            // the service executable is a link to a copy elsewhere
    std::string message;
  };
  // The service executable beside a program, and that file as the user reads it.
  const auto beside = [](const std::string& program) {
    return program.substr(0, program.rfind('\\')) + "\\" + kServiceFile;
  };
  const auto shown = [this](const std::string& windows) {
    // Messages name a path the user can find on this system: the Windows form on Windows,
    // elsewhere the native path the drive maps it to.
    return exe_names::kWindows ? windows : drive.native(windows).string();
  };
  const std::string outside = beside(R"(C:\Users\me\Q58\tarvel_vpn.exe)");
  const Case cases[] = {
      {"missing", R"(C:\Program Files\Other\tarvel_vpn.exe)", false,
       shown(beside(R"(C:\Program Files\Other\tarvel_vpn.exe)")) + " not found"},
      // Outside Program Files the fixture's folders are all a user's.
      {"outside Program Files", R"(C:\Users\me\Q58\tarvel_vpn.exe)", false,
       exe_names::kWindows
           ? outside + " is not under Program Files; the service must be installed per-machine"
           : shown(outside) + " can be changed by users other than root (" + shown(outside) +
                 " is not owned by root); a service that runs with root's rights is installed only from a folder only "
                 "root can write. Install the program there as root (for example: sudo cmake --install "
                 "build-release --prefix /opt/q58) and start it from there"},
      {"a link", R"(C:\Program Files\Linked\tarvel_vpn.exe)", true,
       shown(beside(R"(C:\Program Files\Linked\tarvel_vpn.exe)")) + " is a link"},
  };
  // The refusals must be the same with and without elevation, so the file's check has to come
  // before either kind of start.
  for (const bool elevated : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (elevated ? ", elevated" : ""));
      repair->elevated = elevated;
      repair->executable = drive.native(c.program);
      const std::string exe = beside(c.program);
      if (c.link) {
        std::filesystem::create_directories(drive.native(exe).parent_path());
        // The link made in the first pass is still there in the second, and create_symlink fails
        // when the name already exists.
        std::filesystem::remove(drive.native(exe));
        std::filesystem::create_symlink(drive.native(kServiceExe), drive.native(exe));
      } else if (c.name == "outside Program Files") {
        // This case needs a file in place, or the answer would be "not found" as in the missing
        // case. It is picked by its name, so a rename must change both spots.
        install_service_exe(exe);
      }
      EXPECT_EQ(answer_value(repair_system("winsock_reset")), error_value("repair_failed", c.message));
    }
  }
  EXPECT_TRUE(shell.executed_ex().empty());
  EXPECT_TRUE(drive.records().empty());
}

TEST_F(Repairs, AnswersHaveTheShapesTheInterfaceIsScriptedWith) {
  struct Case {
    std::string name;
    std::string fixture;
    // The calls are stored, not run, while the table is built. The declined case changes the fake
    // and the session, which must happen only after the two cases before it have run.
    std::function<invoke::Answer()> call;
  };
  FakeService fake(service_root.path());
  fake.register_running();
  fake.set_hello(Q58_VERSION, {"repair"});
  pipe_to(fake);
  drive.knobs({{"powershell.exe", {{"stdout", {{{"when", ""}, {"text", "policy:Disabled"}}}}}}});
  const Case cases[] = {
      {"done", "repair_system-done", [&] { return repair_system("dns_flush"); }},
      {"reboot", "repair_system-reboot", [&] { return repair_system("winsock_reset"); }},
      {"declined", "repair_system-error-elevation-cancelled",
       [&] {
         fake.set_hello(Q58_VERSION, {});
         // The session may have kept the earlier hello, in which repair was offered. Dropping it
         // makes the next call see the empty feature list and go to the prompt, which is then
         // declined.
         env.app->service_session->session.reset();
         shell.script_elevation({ElevationAnswer::decline});
         return repair_system("time_resync");
       }},
      {"tcp tuning not fixed", "fix_tcp_tuning-not-fixed",
       [&] { return env.call("fix_tcp_tuning", json::Value::object()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_value(c.call()), ui_fixture(c.fixture));
  }
}

}  // namespace
