/*
 * Plays the desktop side of the service pipe against a fake service: opening with retries and a
 * process check, the hello, one JSON line per request and answer, deadlines, and the kill switch
 * on top of them. Calls through the app share one session kept in app->service_session. When its
 * link breaks, the session leaves the slot and service_link_lost is set, which makes the next
 * opening ask for the status and clear away what is no longer wanted. Time moves only when a test
 * advances the clock, while the fake runs on its own thread, so tests wait with spin_until for the
 * other side before they advance. The service must be registered, and its answers scripted, before
 * the request that needs them.
 */
#include "desktop/service_client/service_pipe.hpp"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/status_events.hpp"
#include "fakes/fake_service.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/manual_loop.hpp"
#include "support/request_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_drive.hpp"

namespace {

using service_client::Answer;
using test_support::FakeService;
using namespace std::chrono_literals;

// Comes back as clientExe in the expected kill_switch requests. It is already in Windows form, so
// it crosses unchanged.
constexpr std::string_view kExe = R"(C:\Program Files\Q58\tarvel_vpn.exe)";

// Requests are compared as text, so the expected strings in the tests have to list their keys in
// the writer's order, which is alphabetical throughout: "adopt" stands before "cmd".
std::string compact(const json::Value& v) { return json::write_compact(v); }

// Keeps order and repeats, so one comparison checks what was sent, in which order and how many
// times.
std::vector<std::string> compact_all(const std::vector<json::Value>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(compact(v));
  return out;
}

// A start_tun request the service's reader accepts.
json::Value start_tun() { return json::parse_value(request_lines::start_tun(request_lines::tun_options())).value(); }

// The desktop side on the test's thread with a manual clock; the fake service on its own thread.
class ServicePipe : public test_support::ManualLoopTest {
 protected:
  // Replaces the runtime with one on the manual clock and points the session at the temporary
  // folder. Both must happen before anything opens a session, because the opening reads env.
  void SetUp() override {
    app->runtime = std::make_shared<state::RuntimeState>(clock);
    app->service_session->env = env();
  }

  // The service manager and the socket share one folder, which is where a FakeService made with
  // dir.path() is found. Tests that loop over rows take this value and point both fields at the
  // row's own folder; changing just one of them would pair one fake's registration with another's
  // pipe. The waits between attempts go through the fixture's sleeper, which records them.
  service_client::PipeEnv env() {
    return {.manager = std::make_shared<platform::FileServiceManager>(dir.path()),
            .socket = platform::pipe_socket_path(platform::kServicePipeName, dir.path()),
            .sleep = sleeper.sleep(),
            .own_executable = std::string(kExe)};
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock()) out.push_back(e.text);
    return out;
  }

  // Compares whole lines, so a message that merely contains the text does not count.
  bool logged(std::string_view text) const {
    for (const auto& line : log_lines())
      if (line == text) return true;
    return false;
  }

  // A copy of the pointer in the slot, null once the session has been dropped. Tests compare it by
  // identity to tell a kept session from a reopened one.
  std::shared_ptr<service_client::ServiceSession> slot_session() const { return app->service_session->session; }

  // Declared before app and so destroyed after it: the folder is still there while the fixture
  // lets go of the app.
  test_support::TempDir dir;
  // Not const, because some tests put a fresh app here for each row; the log helpers above always
  // read the current one.
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
};

// --- Opening ---

// Paths go to the service in Windows form, which is all it accepts.
TEST(PipePath, NativePathsCrossInWindowsFormOrAsTheyAre) {
  test_support::WindowsDrive drive;
  const auto root = drive.drive_root();
  struct Case {
    std::filesystem::path native;
    std::string sent;
  };
  // The drive root stands for C: and the folder drives/d below it for D:, so the second row must
  // come out under another letter and not as a folder of C:.
  const Case cases[] = {
      {root / "Program Files" / "Q58 VPN" / "tarvel_vpn.exe", R"(C:\Program Files\Q58 VPN\tarvel_vpn.exe)"},
      {root / "drives" / "d" / "Q58" / "tarvel_vpn.exe", R"(D:\Q58\tarvel_vpn.exe)"},
      // Outside the drive there is no Windows form: the text goes as it is.
      {root.parent_path() / "elsewhere" / "tarvel_vpn", (root.parent_path() / "elsewhere" / "tarvel_vpn").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native.string());
    EXPECT_EQ(service_client::pipe_path_text(root, c.native), c.sent);
    // The program's own path, held as text, must go through the same conversion as a path given
    // directly.
    service_client::PipeEnv env;
    env.own_executable = c.native.string();
    EXPECT_EQ(service_client::own_executable_text(root, env), c.sent);
  }
  // With no path of its own, whether by default or set to none, the program sends empty text and
  // not an error.
  service_client::PipeEnv env;
  EXPECT_EQ(service_client::own_executable_text(root, env), "");
  env.own_executable = std::nullopt;
  EXPECT_EQ(service_client::own_executable_text(root, env), "");
}

TEST_F(ServicePipe, TheKillSwitchNamesThisProgramInWindowsForm) {
  test_support::WindowsDrive drive;
  // The conversion takes its drive root from the app's machine. Without this the path below would
  // lie outside the drive and cross in its native form.
  app->machine = drive.machine();
  const auto exe = drive.drive_root() / "Program Files" / "Q58 VPN" / "tarvel_vpn.exe";
  // Overrides the path from env(), which is already in Windows form and would not show that a
  // conversion took place.
  app->service_session->env.own_executable = exe.string();
  FakeService fake(dir.path());
  fake.register_running();
  settings::Settings s;
  s.killSwitch = true;
  // The task holds its settings and server by reference. The parsed server is a temporary, which
  // is fine here because run finishes within this same expression.
  EXPECT_TRUE(run(service_client::enable_kill_switch(*app, s, *dns::parse_dns_server("8.8.8.8"), false)));
  const auto sent = fake.all_requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["cmd"], "kill_switch");
  EXPECT_EQ(sent.back()["clientExe"], R"(C:\Program Files\Q58 VPN\tarvel_vpn.exe)");
}

// A service that is stopped and one that was never installed look the same to the caller. In both
// cases no connection is made, so the service's state is checked before the pipe is tried.
TEST_F(ServicePipe, AStoppedOrMissingServiceIsNotConnected) {
  struct Case {
    std::string_view name;
    bool registered;
  };
  for (const Case c : {Case{"stopped", true}, Case{"not installed", false}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    // The fake listens from the start, so zero connections below means the client did not try, not
    // that it could not.
    FakeService fake(root.path());
    if (c.registered) fake.register_stopped();
    auto e = env();
    e.manager = std::make_shared<platform::FileServiceManager>(root.path());
    e.socket = fake.socket();
    auto opened = run(service_client::connect_service_pipe(e, false));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              command_error::error_with_message(command_error::Code::service_unavailable, "not running"));
    EXPECT_EQ(fake.connections(), 0u);
  }
  // Through the shared session the cause is not told.
  FakeService fake(dir.path());
  fake.register_stopped();
  auto answer = run(service_client::call_service(*app, service_client::status_request()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), command_error::error_with_message(command_error::Code::service_unavailable, ""));
  EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(ServicePipe, APipeThatAppearsLateIsOpenedOnALaterAttempt) {
  // The second argument keeps the pipe closed until listen() is called, while the service itself
  // already counts as running.
  FakeService fake(dir.path(), false);
  fake.register_running();
  // Started and not run to its end, since it cannot finish before the test moves the clock.
  auto opened = start(service_client::connect_service_pipe(env(), false));
  // Two seconds of attempts 100 ms apart find nothing.
  for (int i = 0; i < 20; ++i) advance(100ms);
  // Waits until the client is asleep between two attempts, so that listen() does not race with an
  // attempt in progress.
  spin_until([&] { return sleeper.sleeping() > 0; });
  fake.listen();
  advance(100ms);
  spin_until([&] { return opened->has_value(); });
  ASSERT_TRUE(**opened) << (*opened)->error().message;
  // Two seconds of 100 ms waits went by before it, and the attempts did not run out.
  EXPECT_GT(sleeper.asked().size(), 20u);
  // An opening that fails asks for 30 waits in all, so fewer than 31 means that this one got
  // through within the same limit.
  EXPECT_LT(sleeper.asked().size(), 31u);
  // The attempts that found no pipe left nothing behind: the service sees one connection with one
  // hello on it.
  EXPECT_EQ(compact_all(fake.requests(0)), std::vector<std::string>{R"({"cmd":"hello"})"});
}

// After 30 waits of 100 ms, 3 seconds on the manual clock, the 31st attempt is the last, and its
// own error text is what the caller gets.
TEST_F(ServicePipe, APipeThatNeverAppearsFailsAfter31Attempts) {
  FakeService fake(dir.path(), false);
  fake.register_running();
  auto opened = start(service_client::connect_service_pipe(env(), false));
  for (int i = 0; i < 30; ++i) advance(100ms);
  spin_until([&] { return opened->has_value(); });
  ASSERT_FALSE(**opened);
  EXPECT_EQ((*opened)->error(),
            command_error::error_with_message(command_error::Code::service_unavailable,
                                              "The system cannot find the file specified. (os error 2)"));
  // Waits come between attempts and none follows the last one, so 31 attempts ask for 30 waits.
  EXPECT_EQ(sleeper.asked(), std::vector<std::chrono::milliseconds>(30, 100ms));
}

TEST_F(ServicePipe, OnlyTheServicesOwnProcessIsTrusted) {
  // The fake lives in the test's own process, so this is the id the client finds at the other end
  // of the pipe.
  const auto me = static_cast<std::uint32_t>(::getpid());
  struct Case {
    std::string_view name;
    std::uint32_t table_pid;
  };
  // An id of 0 proves nothing, so it never matches.
  for (const Case c : {Case{"another process", me + 1}, Case{"unknown service id", 0}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    // Registers the service under an id other than the one at the pipe. The other tests leave the
    // argument out, and there the check passes.
    fake.register_running(c.table_pid);
    auto e = env();
    e.manager = std::make_shared<platform::FileServiceManager>(root.path());
    e.socket = fake.socket();
    auto opened = run(service_client::connect_service_pipe(e, false));
    ASSERT_FALSE(opened);
    // The message carries both ids, the pipe's first. With 0 registered, the check still fails and
    // prints the 0.
    EXPECT_EQ(opened.error(),
              command_error::error_with_message(command_error::Code::service_untrusted,
                                                fmt::format("pipe pid {} != service pid {}", me, c.table_pid)));
    EXPECT_TRUE(fake.all_requests().empty());  // no hello to a stranger
  }
}

// The session opener returns a plain null, so the log line is where the cause is told: the code's
// name, then the message.
TEST_F(ServicePipe, AFailedOpeningIsLoggedAndGivesNoSession) {
  FakeService fake(dir.path());
  fake.register_running(static_cast<std::uint32_t>(::getpid()) + 1);
  EXPECT_EQ(run(service_client::open_service_session(*app)), nullptr);
  EXPECT_TRUE(logged(
      fmt::format("Служба недоступна: service_untrusted pipe pid {} != service pid {}", ::getpid(), ::getpid() + 1)));
}

TEST_F(ServicePipe, HelloAdoptsWhileTheAppOwnsTheTunnel) {
  for (const bool owned : {false, true}) {
    SCOPED_TRACE(owned);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    // Both rows use the same app. Without this the second row would get the first row's session
    // back, and its fake would see no hello at all.
    app->service_session->session.reset();
    app->service_session->env.manager = std::make_shared<platform::FileServiceManager>(root.path());
    app->service_session->env.socket = fake.socket();
    // Has to be set before the opening, because the hello is built from it.
    app->service_tunnel_owned = owned;
    auto session = run(service_client::open_service_session(*app));
    ASSERT_NE(session, nullptr);
    // Without a tunnel of its own the program leaves the adopt key out; it does not send it as
    // false.
    EXPECT_EQ(compact_all(fake.requests(0)),
              std::vector<std::string>{owned ? R"({"adopt":true,"cmd":"hello"})" : R"({"cmd":"hello"})"});
    // The next caller shares it.
    EXPECT_EQ(run(service_client::open_service_session(*app)), session);
    // A second hello would have needed a second connection, so this count confirms that the
    // session was reused.
    EXPECT_EQ(fake.connections(), 1u);
  }
}

// Odd values in the hello's answer are dropped and do not fail the opening: list entries that are
// not text are skipped, a features value that is no list counts as none, and a version that is not
// text becomes empty.
TEST_F(ServicePipe, HelloKeepsTextFeaturesAndTheVersion) {
  struct Case {
    std::string_view name;
    json::Value answer;
    std::vector<std::string> features;
    std::string version;
  };
  const Case cases[] = {
      {"words and others",
       {{"ok", true}, {"version", "0.3.10"}, {"features", {"lan_vpn", 5, nullptr, "games"}}},
       {"lan_vpn", "games"},
       "0.3.10"},
      {"no array", {{"ok", true}, {"features", "lan_vpn"}, {"version", 3}}, {}, ""},
      {"nothing", {{"ok", true}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    fake.script("hello", FakeService::answer(c.answer));
    auto e = env();
    e.manager = std::make_shared<platform::FileServiceManager>(root.path());
    e.socket = fake.socket();
    auto opened = run(service_client::connect_service_pipe(e, false));
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->features, c.features);
    EXPECT_EQ((*opened)->version, c.version);
    // Asks for words the row did not send as well, so an answer of true to everything would fail
    // here.
    for (std::string_view word : {"strict_kill_switch", "lan_vpn", "mihomo", "games", "local_auth", "repair"})
      EXPECT_EQ(service_client::has_feature((*opened)->features, word), std::ranges::count(c.features, word) > 0)
          << word;
  }
}

// A hello that is refused fails the whole opening, and the service's own code and message reach
// the caller in place of a general "unavailable".
TEST_F(ServicePipe, AFailedHelloIsTheOpeningsFailure) {
  FakeService fake(dir.path());
  fake.register_running();
  fake.script("hello", FakeService::answer({{"ok", false}, {"code", "io"}, {"message", "later"}}));
  auto opened = run(service_client::connect_service_pipe(env(), true));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), command_error::error_with_message(command_error::Code::io, "later"));
}

// --- Exchange ---

TEST_F(ServicePipe, AnswersAndWhatTheyLeaveOfTheSession) {
  // The rows fall into two groups. An answer that arrives as a line of JSON leaves the session
  // usable, even when its content makes no sense, such as a list. A closed link, or bytes that
  // cannot be read as such a line, gives service_unavailable and marks the session broken.
  struct Case {
    std::string_view name;
    FakeService::Step step;
    command_error::Code code;
    std::string message;  // empty with `any_message`: the parser's own text
    bool any_message;
    bool broken;
  };
  // A code counts only when it matches a known name exactly. "Invalid_Options" differs just in
  // letter case, yet it becomes service_error, though its message "m" is kept. In the same way ok
  // must be the boolean true: the text "true" is a failure.
  const Case cases[] = {
      {"refusal", FakeService::answer({{"ok", false}, {"code", "invalid_options"}, {"message", "m"}}),
       command_error::Code::invalid_options, "m", false, false},
      {"no code", FakeService::answer({{"ok", false}}), command_error::Code::service_error, "", false, false},
      // A service of another version may send a code this program does not know.
      {"unknown code", FakeService::answer({{"ok", false}, {"code", "busy"}, {"message", "later"}}),
       command_error::Code::service_error, "later", false, false},
      {"code of another case", FakeService::answer({{"ok", false}, {"code", "Invalid_Options"}, {"message", "m"}}),
       command_error::Code::service_error, "m", false, false},
      {"numbered code", FakeService::answer({{"ok", false}, {"code", "http_404"}, {"message", "m"}}),
       command_error::Code::service_error, "m", false, false},
      {"ok as text", FakeService::answer({{"ok", "true"}}), command_error::Code::service_error, "", false, false},
      {"code not text", FakeService::answer({{"ok", false}, {"code", 5}, {"message", nullptr}}),
       command_error::Code::service_error, "", false, false},
      {"not an object", FakeService::raw("[1]\n"), command_error::Code::service_error, "", false, false},
      {"closed", FakeService::close(), command_error::Code::service_unavailable, "closed", false, true},
      {"not JSON", FakeService::raw("not json\n"), command_error::Code::service_unavailable, "", true, true},
      {"not UTF-8", FakeService::raw("{\"ok\":false,\"message\":\"\xff\"}\n"), command_error::Code::service_unavailable,
       "stream did not contain valid UTF-8", false, true},
      // One byte past the 16 MiB cap, with no line feed yet.
      {"too long", FakeService::raw(std::string(service_client::kAnswerLimit + 1, ' ')),
       command_error::Code::service_unavailable, "answer too long", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    // Scripts the status alone. The hello before it and the stop after it get the fake's ordinary
    // answers, so what happens to them depends on the session.
    fake.script("status", c.step);
    auto e = env();
    e.manager = std::make_shared<platform::FileServiceManager>(root.path());
    e.socket = fake.socket();
    auto opened = run(service_client::connect_service_pipe(e, false));
    ASSERT_TRUE(opened);
    auto answer = run(service_client::exchange_request(*opened, service_client::status_request()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    // The text for broken JSON belongs to the parser, so the test asks only that there is one.
    if (c.any_message)
      EXPECT_FALSE(answer.error().message.empty());
    else
      EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ((*opened)->broken.load(), c.broken);
    // A second request probes what the first one left behind. It succeeds on a session that merely
    // carried a refusal.
    auto next = run(service_client::exchange_request(*opened, service_client::stop_request()));
    if (c.broken) {
      // "broken session" differs from the message of the first failure, which shows that the
      // request was turned away because of the session's state and did not meet the same fault
      // again.
      EXPECT_EQ(next, std::unexpected(command_error::error_with_message(command_error::Code::service_unavailable,
                                                                        "broken session")));
    } else {
      EXPECT_TRUE(next);
    }
  }
}

// The caller gets the complete object, with ok itself and keys the program has no use for, such as
// "extra".
TEST_F(ServicePipe, TheWholeAnswerComesBackWhenOkIsTrue) {
  FakeService fake(dir.path());
  fake.register_running();
  const json::Value status = {{"ok", true}, {"running", true}, {"killSwitch", false}, {"extra", {1, 2}}};
  fake.script("status", FakeService::answer(status));
  auto opened = run(service_client::connect_service_pipe(env(), false));
  ASSERT_TRUE(opened);
  EXPECT_EQ(run(service_client::exchange_request(*opened, service_client::status_request())), Answer(status));
  // The request went out as one compact line.
  EXPECT_EQ(compact_all(fake.requests(0)), (std::vector<std::string>{R"({"cmd":"hello"})", R"({"cmd":"status"})"}));
}

// --- Deadlines ---

TEST(ServicePipeDeadline, ShortForQuickRequestsLongForTheRest) {
  struct Case {
    std::string_view name;
    json::Value request;
    std::chrono::milliseconds deadline;
  };
  // Hello, status, stop and logs get 5 seconds, and so does a kill_switch request whose enabled is
  // the boolean false. Whatever else comes, a request with no cmd included, gets the long 20
  // seconds, so an unfamiliar request is not cut short.
  const Case cases[] = {
      {"hello", service_client::hello_request(true), 5s},
      {"status", service_client::status_request(), 5s},
      {"stop", service_client::stop_request(), 5s},
      {"logs", {{"cmd", "logs"}}, 5s},
      {"kill switch off", service_client::kill_switch_request(false, false, "", {}, false, false, {}), 5s},
      {"kill switch on", service_client::kill_switch_request(true, false, "", {}, false, false, {}), 20s},
      // Only the boolean false is "off".
      {"kill switch, enabled as text", {{"cmd", "kill_switch"}, {"enabled", "false"}}, 20s},
      {"kill switch without enabled", {{"cmd", "kill_switch"}}, 20s},
      {"start_tun", {{"cmd", "start_tun"}}, 20s},
      {"start_full", {{"cmd", "start_full"}}, 20s},
      {"tcp_tuning", {{"cmd", "tcp_tuning"}}, 20s},
      {"repair", {{"cmd", "repair"}}, 20s},
      {"no cmd", json::Value::object(), 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_client::answer_deadline(c.request), c.deadline);
  }
}

TEST_F(ServicePipe, ASilentServiceTimesOutAtTheDeadline) {
  struct Case {
    std::string_view name;
    json::Value request;
    std::chrono::milliseconds deadline;
  };
  // Both rows send the same command, so the difference between 5 and 20 seconds can come only from
  // its enabled field.
  const Case cases[] = {
      {"kill switch off", service_client::kill_switch_request(false, false, "", {}, false, false, {}), 5s},
      {"kill switch on", service_client::kill_switch_request(true, false, "", {}, false, false, {}), 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    // The fake reads the request and sends nothing back, but leaves the link open. Closing it
    // would end the exchange at once with "closed".
    fake.script("kill_switch", FakeService::silence());
    auto e = env();
    e.manager = std::make_shared<platform::FileServiceManager>(root.path());
    e.socket = fake.socket();
    auto opened = run(service_client::connect_service_pipe(e, false));
    ASSERT_TRUE(opened);
    auto answer = start(service_client::exchange_request(*opened, c.request));
    // Two requests are the hello and the kill_switch. Until the fake has seen the second one, the
    // write may not be done, and moving the clock earlier would make the count below wrong.
    spin_until([&] { return fake.all_requests().size() >= 2; });
    // The deadline counts from after the write: 1 ms before it, nothing has happened.
    advance(c.deadline - 1ms);
    EXPECT_FALSE(answer->has_value());
    advance(1ms);
    spin_until([&] { return answer->has_value(); });
    EXPECT_EQ(**answer,
              std::unexpected(command_error::error_with_message(command_error::Code::service_unavailable, "timeout")));
    // The requests carry no id, so an answer that came after the time-out could be taken for the
    // answer to the next request. The session is therefore given up even though its link is still
    // open.
    EXPECT_TRUE((*opened)->broken.load());
  }
}

// --- The shared session and the resend ---

TEST_F(ServicePipe, ATimedOutStatusIsNotResentAndItsSessionIsDropped) {
  FakeService fake(dir.path());
  fake.register_running();
  fake.script("status", FakeService::silence());
  auto answer = start(service_client::call_service(*app, service_client::status_request()));
  // The hello and the status have both arrived, so the 5 seconds that follow belong to the status.
  spin_until([&] { return fake.all_requests().size() >= 2; });
  advance(5s);
  spin_until([&] { return answer->has_value(); });
  EXPECT_EQ(**answer,
            std::unexpected(command_error::error_with_message(command_error::Code::service_unavailable, "timeout")));
  // The timed-out session is taken out of the slot, so a later caller opens a new one and does not
  // fail on this one.
  EXPECT_EQ(slot_session(), nullptr);
  // Stays set until a later opening has asked the service what is still in place.
  EXPECT_TRUE(app->service_link_lost.load());
  EXPECT_EQ(fake.connections(), 1u);
  // The hello and one status: nothing was sent a second time.
  EXPECT_EQ(fake.all_requests().size(), 2u);
}

TEST_F(ServicePipe, AStopWhoseLinkBrokeIsSentOnceMoreOnAFreshSession) {
  FakeService fake(dir.path());
  fake.register_running();
  // One scripted step for one request: the first stop finds the link closed, and the resent one
  // gets the ordinary answer.
  fake.script("stop", FakeService::close());
  auto answer = run(service_client::call_service(*app, service_client::stop_request()));
  EXPECT_TRUE(answer) << answer.error().message;
  // Fatal, because the checks below read the second connection.
  ASSERT_EQ(fake.connections(), 2u);
  EXPECT_EQ(compact_all(fake.requests(0)), (std::vector<std::string>{R"({"cmd":"hello"})", R"({"cmd":"stop"})"}));
  // The fresh session first asks what the lost one left behind.
  EXPECT_EQ(compact_all(fake.requests(1)),
            (std::vector<std::string>{R"({"cmd":"hello"})", R"({"cmd":"status"})", R"({"cmd":"stop"})"}));
  // The status asked on the fresh session was answered, and that clears the mark left by the
  // broken link.
  EXPECT_FALSE(app->service_link_lost.load());
  EXPECT_NE(slot_session(), nullptr);
}

// The service may have carried out a start before its link closed, so the caller gets the failure
// and no second start goes out, unlike a stop. The program still reconnects at once when it owns a
// tunnel.
TEST_F(ServicePipe, AStartIsNeverResent) {
  struct Case {
    std::string_view name;
    bool owned;
    // Empty stands for no second connection at all.
    std::vector<std::string> second_connection;
  };
  const Case cases[] = {
      {"no tunnel owned", false, {}},
      // The closed session took the service's record of the owner with it: claim the tunnel again
      // at once.
      {"tunnel owned", true, {R"({"adopt":true,"cmd":"hello"})", R"({"cmd":"status"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    fake.script("start_tun", FakeService::close());
    // Reports a tunnel that is running, so the owned row also shows that the status check after
    // reconnecting leaves the program's own tunnel alone.
    fake.script("status", FakeService::answer({{"ok", true}, {"running", true}, {"killSwitch", false}}));
    app->service_session->session.reset();
    app->service_session->env.manager = std::make_shared<platform::FileServiceManager>(root.path());
    app->service_session->env.socket = fake.socket();
    app->service_tunnel_owned = c.owned;
    // The first row loses its link on this same app. If the mark stayed set, the next row's first
    // connection would carry a status between the hello and the start, three requests where two
    // are expected.
    app->service_link_lost = false;
    auto answer = run(service_client::call_service(*app, start_tun()));
    // The caller sees why the start failed, "closed", even in the row where the reconnection that
    // follows succeeds.
    EXPECT_EQ(answer,
              std::unexpected(command_error::error_with_message(command_error::Code::service_unavailable, "closed")));
    EXPECT_EQ(fake.requests(0).size(), 2u);
    EXPECT_EQ(compact_all(fake.requests(1)), c.second_connection);
    // The owned tunnel stays: no stop.
    EXPECT_EQ(fake.all_requests().size(), 2u + c.second_connection.size());
  }
}

// A refusal is still an answer, so the link counts as sound: the same session serves the next
// call, with no new connection and no mark of a lost link.
TEST_F(ServicePipe, ARefusalKeepsTheSession) {
  FakeService fake(dir.path());
  fake.register_running();
  // Holds for the first stop only; the second one below gets the ordinary answer.
  fake.script("stop", FakeService::answer({{"ok", false}, {"code", "invalid_options"}, {"message", "m"}}));
  EXPECT_EQ(run(service_client::call_service(*app, service_client::stop_request())),
            std::unexpected(command_error::error_with_message(command_error::Code::invalid_options, "m")));
  const auto session = slot_session();
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(run(service_client::call_service(*app, service_client::stop_request())));
  EXPECT_EQ(slot_session(), session);
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_FALSE(app->service_link_lost.load());
}

TEST_F(ServicePipe, ABrokenSessionInTheSlotIsReplaced) {
  FakeService fake(dir.path());
  fake.register_running();
  const auto first = run(service_client::open_service_session(*app));
  ASSERT_NE(first, nullptr);
  // Marks the session by hand while it still sits in the slot, as if its link had broken during
  // some other caller's request.
  first->broken = true;
  const auto second = run(service_client::open_service_session(*app));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // The status after the hello shows that replacing a broken session counts as a lost link: the
  // new session first checks what the old one left behind.
  EXPECT_EQ(compact_all(fake.requests(1)), (std::vector<std::string>{R"({"cmd":"hello"})", R"({"cmd":"status"})"}));
}

// --- Leftovers after a lost link ---

TEST_F(ServicePipe, WhatALostLinkLeftBehindIsCleanedUp) {
  // The doubled braces are fmt's way to write a single one. The program path goes through
  // compact() to become a JSON string with its backslashes escaped, as it is on the wire.
  const std::string lift = fmt::format(
      R"({{"allowDns":[],"allowLan":false,"clientExe":{},"cmd":"kill_switch","enabled":false,"lanVpns":[],"strict":false,"tunnel":false}})",
      compact(std::string(kExe)));
  const std::string kStopping = "После сбоя связи у службы остался туннель, который не нужен, — останавливаю";
  const std::string kLifting = "После сбоя связи у службы остался kill switch, который не нужен, — снимаю";
  // Each member has a default, so a row names only what sets it apart. An empty list of logs or
  // later requests is a check too: nothing may have been logged or sent.
  struct Case {
    std::string_view name{};
    json::Value status{};  // the status answer
    bool owned = false;
    bool wanted = false;
    bool active = false;  // kill_switch_active before
    // Without a value the fake answers a stop in its ordinary way.
    std::optional<FakeService::Step> stop{};
    std::vector<std::string> after_status{};  // requests after the status
    std::vector<std::string> logs{};
    bool active_after = false;
    bool link_lost_after = false;
  };
  // What the status reports is compared with what the program wants. A running tunnel it does not
  // own is stopped, and a kill switch it does not want is lifted. A refused stop is logged and the
  // link still counts as restored, while a failed status changes nothing and leaves the mark set,
  // so that a later opening can ask again.
  const Case cases[] = {
      {.name = "unowned tunnel",
       .status = {{"ok", true}, {"running", true}, {"killSwitch", nullptr}},
       .after_status = {R"({"cmd":"stop"})"},
       .logs = {kStopping}},
      {.name = "owned tunnel", .status = {{"ok", true}, {"running", true}}, .owned = true},
      {.name = "stop refused",
       .status = {{"ok", true}, {"running", true}},
       .stop = FakeService::answer({{"ok", false}, {"code", "io"}, {"message", "still running"}}),
       .after_status = {R"({"cmd":"stop"})"},
       .logs = {kStopping, "Служба не остановила туннель: io still running"}},
      {.name = "unwanted kill switch",
       .status = {{"ok", true}, {"running", false}, {"killSwitch", true}},
       .active = true,
       .after_status = {lift},
       .logs = {kLifting}},
      {.name = "wanted kill switch",
       .status = {{"ok", true}, {"killSwitch", true}},
       .wanted = true,
       .active = true,
       .active_after = true},
      {.name = "no kill switch clears the flag", .status = {{"ok", true}, {"killSwitch", false}}, .active = true},
      // Only the boolean false says there is none.
      {.name = "kill switch unknown",
       .status = {{"ok", true}, {"killSwitch", "false"}},
       .active = true,
       .active_after = true},
      {.name = "status failed",
       .status = {{"ok", false}, {"code", "busy"}},
       .active = true,
       .active_after = true,
       .link_lost_after = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    fake.script("status", FakeService::answer(c.status));
    if (c.stop) fake.script("stop", *c.stop);
    // A new app for each row, so that flags, log lines and the session of one row do not reach the
    // next.
    auto fresh = std::make_shared<state::AppState>(program::system_app_parts());
    fresh->runtime = std::make_shared<state::RuntimeState>(clock);
    fresh->service_session->env = env();
    fresh->service_session->env.manager = std::make_shared<platform::FileServiceManager>(root.path());
    fresh->service_session->env.socket = fake.socket();
    fresh->service_tunnel_owned = c.owned;
    fresh->kill_switch_wanted = c.wanted;
    fresh->kill_switch_active = c.active;
    // Brings the published status in line with the flag set by hand above. In a row such as "kill
    // switch unknown", where the opening changes nothing, the two have to agree from the start.
    service_client::publish_kill_switch_flag(*fresh);
    // This mark is what makes the opening ask for the status; after an ordinary hello none is
    // sent.
    fresh->service_link_lost = true;
    // The log helpers read the fixture's app, so it has to be this row's.
    app = fresh;

    // The opening hands out a session in every row, even where the stop is refused or the status
    // fails: trouble with the clean-up does not cost the caller the link.
    ASSERT_NE(run(service_client::open_service_session(*app)), nullptr);
    auto requests = compact_all(fake.requests(0));
    // Fatal, because the code below reads the second request and takes the range that starts after
    // it.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], R"({"cmd":"status"})");
    EXPECT_EQ(std::vector<std::string>(requests.begin() + 2, requests.end()), c.after_status);
    std::vector<std::string> logs = log_lines();
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(app->kill_switch_active.load(), c.active_after);
    // The flag goes out with the status.
    EXPECT_EQ(state::status_snapshot(*app).killSwitch, c.active_after);
    EXPECT_EQ(app->service_link_lost.load(), c.link_lost_after);
  }
}

// --- The kill switch on ---

struct KillSwitchCase {
  std::string_view name{};
  dns::DnsServer dns{};
  bool strict = false;
  std::vector<settings::LanVpnKind> exceptions{};
  // What the service claims in its hello. The default knows both kill switch features, so only the
  // rows about an older service set this.
  std::vector<std::string> features = {"strict_kill_switch", "lan_vpn"};
  std::string allow_dns{};  // as JSON
  std::string lan_vpns{};   // as JSON
  std::vector<std::string> logs{};
};

// A plain DNS server on port 53. The host is kept as written, which lets a row pass an IPv6
// address in a long form.
dns::DnsServer udp(std::string host) {
  return {.host = std::move(host), .path = "", .port = 53, .kind = dns::DnsKind::udp};
}

// The request follows the settings even when the service lacks a feature: strict and the
// exceptions are sent all the same and the call succeeds. What a missing feature adds is a line in
// the log that tells the user to reinstall the service.
TEST_F(ServicePipe, TheKillSwitchGoesOnWithWhatTheSettingsAllow) {
  const std::string kNoStrict =
      "Служба не знает строгого kill switch — переустановите её в настройках: блокировка снимется при выходе из Windows";
  const std::string kNoLanVpn =
      "Служба не знает исключений kill switch для игровых сетей — переустановите её в настройках";
  // allowDns takes addresses and no names. 2001:db8:0:0::1 goes out in its short form 2001:db8::1,
  // while a server known by name, dns.example, leaves the list empty.
  const KillSwitchCase cases[] = {
      {.name = "direct DNS address", .dns = udp("77.88.8.8"), .allow_dns = R"(["77.88.8.8"])", .lan_vpns = "[]"},
      {.name = "IPv6 in its normal form",
       .dns = udp("2001:db8:0:0::1"),
       .allow_dns = R"(["2001:db8::1"])",
       .lan_vpns = "[]"},
      {.name = "DNS over HTTPS by name",
       .dns = {.host = "dns.example", .path = "/dns-query", .port = 443, .kind = dns::DnsKind::doh},
       .allow_dns = "[]",
       .lan_vpns = "[]"},
      {.name = "exceptions",
       .dns = udp("77.88.8.8"),
       .exceptions = {settings::LanVpnKind::radmin, settings::LanVpnKind::tailscale},
       .allow_dns = R"(["77.88.8.8"])",
       .lan_vpns = R"(["radmin","tailscale"])"},
      {.name = "strict on an old service",
       .dns = udp("77.88.8.8"),
       .strict = true,
       .features = {},
       .allow_dns = R"(["77.88.8.8"])",
       .lan_vpns = "[]",
       .logs = {kNoStrict}},
      {.name = "exceptions on an old service",
       .dns = udp("77.88.8.8"),
       .exceptions = {settings::LanVpnKind::hamachi},
       .features = {"strict_kill_switch"},
       .allow_dns = R"(["77.88.8.8"])",
       .lan_vpns = R"(["hamachi"])",
       .logs = {kNoLanVpn}},
  };
  for (const KillSwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    // The version is the same in all rows, so what marks a service as old here is its list of
    // features and not its number.
    fake.set_hello(Q58_VERSION, c.features);
    auto fresh = std::make_shared<state::AppState>(program::system_app_parts());
    fresh->runtime = std::make_shared<state::RuntimeState>(clock);
    fresh->service_session->env = env();
    fresh->service_session->env.manager = std::make_shared<platform::FileServiceManager>(root.path());
    fresh->service_session->env.socket = fake.socket();
    app = fresh;
    settings::Settings s;
    s.killSwitch = true;
    s.strictKillSwitch = c.strict;
    s.allowLan = true;
    s.killSwitchExceptions = c.exceptions;
    // The last argument comes out as "tunnel":true in the request. The row's server lives in the
    // table, so the reference the task holds stays valid.
    auto answer = run(service_client::enable_kill_switch(*app, s, c.dns, true));
    EXPECT_TRUE(answer);
    const std::string expected = fmt::format(
        R"({{"allowDns":{},"allowLan":true,"clientExe":{},"cmd":"kill_switch","enabled":true,"lanVpns":{},"strict":{},"tunnel":true}})",
        c.allow_dns, compact(std::string(kExe)), c.lan_vpns, c.strict ? "true" : "false");
    // One connection with two requests on it: no link was lost, so no status is asked in between.
    EXPECT_EQ(compact_all(fake.requests(0)), (std::vector<std::string>{R"({"cmd":"hello"})", expected}));
    EXPECT_EQ(log_lines(), c.logs);
    // Two separate flags: wanted records what the user asked for, active that the filters are
    // taken to be in place. After a success both are up, and the published status follows the
    // active one.
    EXPECT_TRUE(app->kill_switch_wanted.load());
    EXPECT_TRUE(app->kill_switch_active.load());
    EXPECT_TRUE(state::status_snapshot(*app).killSwitch);
  }
}

// The active flag goes up before the answer is known, so each kind of failure needs its own rule.
// A refusal means that the service changed nothing, and the flag returns to its earlier value,
// which may be true. A lost link says nothing about the filters, and the flag stays up.
TEST_F(ServicePipe, ARefusalPutsTheKillSwitchFlagBackAndALostLinkKeepsIt) {
  struct Case {
    std::string_view name;
    bool before;
    // Used up in order, one for each kill_switch request. The unreachable row has two closes, so
    // that a second try on a fresh connection fails as well.
    std::vector<FakeService::Step> steps;
    command_error::Code code;
    bool after;
  };
  const Case cases[] = {
      {"refused while off",
       false,
       {FakeService::answer({{"ok", false}, {"code", "invalid_options"}})},
       command_error::Code::invalid_options,
       false},
      {"refused while on",
       true,
       {FakeService::answer({{"ok", false}, {"code", "kill_switch_failed"}})},
       command_error::Code::kill_switch_failed,
       true},
      // The filters may be in place after a lost link; the flag is what lifts them later.
      {"unreachable",
       false,
       {FakeService::close(), FakeService::close()},
       command_error::Code::service_unavailable,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    FakeService fake(root.path());
    fake.register_running();
    for (const auto& step : c.steps) fake.script("kill_switch", step);
    auto fresh = std::make_shared<state::AppState>(program::system_app_parts());
    fresh->runtime = std::make_shared<state::RuntimeState>(clock);
    fresh->service_session->env = env();
    fresh->service_session->env.manager = std::make_shared<platform::FileServiceManager>(root.path());
    fresh->service_session->env.socket = fake.socket();
    // The value a refusal must bring back. The row that starts with true shows that the flag is
    // restored and not simply cleared.
    fresh->kill_switch_active = c.before;
    service_client::publish_kill_switch_flag(*fresh);
    app = fresh;
    settings::Settings s;
    s.killSwitch = true;
    auto answer = run(service_client::enable_kill_switch(*app, s, udp("77.88.8.8"), false));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(app->kill_switch_active.load(), c.after);
    EXPECT_EQ(state::status_snapshot(*app).killSwitch, c.after);
  }
}

// The flag, and the status the interface sees, are up while the service is still placing the
// filters: the program then never shows an open network that is already blocked.
TEST_F(ServicePipe, TheKillSwitchFlagIsUpBeforeTheServiceAnswers) {
  FakeService fake(dir.path());
  fake.register_running();
  fake.script("kill_switch", FakeService::silence());
  settings::Settings s;
  s.killSwitch = true;
  // The task holds the settings and the server by reference: both outlive it here.
  const dns::DnsServer server = udp("77.88.8.8");
  auto answer = start(service_client::enable_kill_switch(*app, s, server, false));
  // The service has read the kill_switch request and stays silent, so the checks below fall
  // between the sending and any answer.
  spin_until([&] { return fake.all_requests().size() >= 2; });
  EXPECT_EQ(compact(fake.all_requests().back()["cmd"]), R"("kill_switch")");
  // Confirms that the call is still waiting; otherwise the flag checks after it could be seeing
  // the state after an answer.
  EXPECT_FALSE(answer->has_value());
  EXPECT_TRUE(app->kill_switch_active.load());
  EXPECT_TRUE(state::status_snapshot(*app).killSwitch);
  // Unanswered for 20 s: a time-out, not resent, and the flag stays for a later clean-up.
  advance(20s);
  spin_until([&] { return answer->has_value(); });
  EXPECT_EQ(**answer,
            std::unexpected(command_error::error_with_message(command_error::Code::service_unavailable, "timeout")));
  EXPECT_TRUE(app->kill_switch_active.load());
  // A time-out is not followed by a second connection, unlike a link that closed.
  EXPECT_EQ(fake.connections(), 1u);
}

// A connect given up while the pipe was still opening: its disconnect saw no kill switch, so
// nothing may be placed after it.
TEST_F(ServicePipe, AKillSwitchGivenUpWhileThePipeOpensPlacesNothing) {
  // The pipe is not there yet, which holds the call in its attempts to open it while the test
  // changes its mind.
  FakeService fake(dir.path(), false);
  fake.register_running();
  settings::Settings s;
  s.killSwitch = true;
  const dns::DnsServer server = udp("77.88.8.8");
  bool wanted = true;
  // The last argument asks whether the kill switch is still wanted. It reads the local variable by
  // reference, so the change made below is seen by the call already under way.
  auto answer = start(service_client::enable_kill_switch(*app, s, server, false, [&] { return wanted; }));
  advance(100ms);
  // The client is between two attempts, so the change of mind and the opened pipe are both in
  // place before it tries again.
  spin_until([&] { return sleeper.sleeping() > 0; });
  wanted = false;
  fake.listen();
  advance(100ms);
  spin_until([&] { return answer->has_value(); });
  // Giving up has a code of its own, so the caller can tell it from a service that cannot be
  // reached.
  EXPECT_EQ(**answer, std::unexpected(command_error::CommandError{command_error::Code::cancelled, "", std::nullopt}));
  // The pipe did open and the hello went out, so the question was asked again after the opening
  // and before the filters were requested.
  EXPECT_EQ(compact_all(fake.all_requests()), std::vector<std::string>{R"({"cmd":"hello"})"});
  EXPECT_FALSE(app->kill_switch_active.load());
  EXPECT_FALSE(state::status_snapshot(*app).killSwitch);
}

// No request went out, so no filters can be in place and the active flag stays down, unlike after
// a link lost in the middle of a request. The wish itself is kept: wanted remains set.
TEST_F(ServicePipe, NoServiceNoKillSwitch) {
  FakeService fake(dir.path());
  fake.register_stopped();
  settings::Settings s;
  s.killSwitch = true;
  auto answer = run(service_client::enable_kill_switch(*app, s, udp("77.88.8.8"), false));
  // The message is empty because the call goes through the shared session, which does not tell the
  // cause.
  EXPECT_EQ(answer, std::unexpected(command_error::error_with_message(command_error::Code::service_unavailable, "")));
  EXPECT_TRUE(app->kill_switch_wanted.load());
  EXPECT_FALSE(app->kill_switch_active.load());
}

TEST(ServicePipeCodes, OnlyTheLinksCodesAreUnreachable) {
  EXPECT_TRUE(service_client::is_unreachable_error(command_error::Code::service_unavailable));
  EXPECT_TRUE(service_client::is_unreachable_error(command_error::Code::service_untrusted));
  // Goes through the whole table of code names, so a code added there later is checked without a
  // change here and fails the test if it counts as unreachable.
  for (const error_codes::CodeName& row : error_codes::kCodeNames) {
    if (row.code == command_error::Code::service_unavailable || row.code == command_error::Code::service_untrusted)
      continue;
    EXPECT_FALSE(service_client::is_unreachable_error(row.code)) << row.name;
  }
}

}  // namespace
