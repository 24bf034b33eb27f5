/*
 * Drives a bridge server over loopback HTTP and compares statuses, bodies and headers with what
 * the handlers behind it produce. Each test starts its own server on port 0 and asks it for the
 * port it got, so no fixed port is needed. Behind the server stands either a set of handlers that
 * echoes, rejects or answers late, or one that counts the invokes that reach it. Those handlers
 * hold pointers or references to locals of the test, so the locals are declared before the server
 * and outlive it. Tests of the control endpoints change the server's rules by post and then watch
 * how later invokes are answered.
 */
#include "tools/test-bridge/bridge_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bridge/http_client.hpp"
#include "support/eventually.hpp"
#include "support/gave_up.hpp"

namespace {

using bridge_test::get;
using bridge_test::post;

// Echoes the invoke back, rejects "no", and answers "later" from another thread.
bridge::Handlers echo_handlers(std::vector<std::pair<std::string, std::string>>* emitted) {
  bridge::Handlers h;
  h.invoke = [](std::string cmd, json::Value args, std::function<void(bridge::Answer)> reply) {
    // A rejection is the unexpected side of the answer. The text is already JSON, quotes included,
    // and reaches the client unchanged as the body of a 422.
    if (cmd == "no") return reply(std::unexpected(std::string(R"("Command no not found")")));
    if (cmd == "later") {
      // The thread keeps its own copy of reply, because this handler has returned by the time the
      // answer is given.
      std::thread([reply] { reply(std::string("\"late\"")); }).detach();
      return;
    }
    // The dump puts args before cmd, whatever the order here; the expected bodies below rely on
    // that.
    reply(json::Value{{"cmd", cmd}, {"args", args}}.dump());
  };
  // The vector belongs to the test. It is read only after the post that fills it has been
  // answered.
  h.emit = [emitted](std::string event, std::string payload) { emitted->emplace_back(event, payload); };
  return h;
}

TEST(BridgeServer, InvokeAnswersTheValueOrTheRejection) {
  std::vector<std::pair<std::string, std::string>> emitted;
  auto server = bridge::Server::start(echo_handlers(&emitted), 0);
  ASSERT_TRUE(server) << server.error();
  const auto port = (*server)->port();

  auto ok = post(port, "/invoke", R"({"cmd":"x","args":{"a":1}})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"args":{"a":1},"cmd":"x"})");
  // No args member: an empty object.
  EXPECT_EQ(post(port, "/invoke", R"({"cmd":"x"})").body, R"({"args":{},"cmd":"x"})");

  auto no = post(port, "/invoke", R"({"cmd":"no","args":{}})");
  EXPECT_EQ(no.status, 422);
  EXPECT_EQ(no.body, R"("Command no not found")");

  // The handler returns without having answered, so the server must keep the request open until
  // reply is called from the other thread.
  EXPECT_EQ(post(port, "/invoke", R"({"cmd":"later"})").body, "\"late\"");
  // Two ways to be refused: a body that is not JSON, and valid JSON whose cmd is a number instead
  // of a string.
  EXPECT_EQ(post(port, "/invoke", "not json").status, 400);
  EXPECT_EQ(post(port, "/invoke", R"({"cmd":5})").status, 400);
}

TEST(BridgeServer, TakesAnInvokeLargerThanOneMebibyte) {
  std::vector<std::pair<std::string, std::string>> emitted;
  auto server = bridge::Server::start(echo_handlers(&emitted), 0);
  ASSERT_TRUE(server) << server.error();
  // Beast's default limit resets a body above 1 MiB; the page may send one (a large import).
  const std::string text((std::size_t{3} << 20) / 2, 'q');
  // The text is 3 * 1048576 / 2 = 1572864 characters, half as much again as the 1 MiB limit.
  // Comparing the whole echo also shows a body that was cut short.
  const auto reply = post((*server)->port(), "/invoke", R"({"cmd":"x","args":{"text":")" + text + R"("}})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"args":{"text":")" + text + R"("},"cmd":"x"})");
}

TEST(BridgeServer, FrameworkCallsAreRecordedNotPassedOn) {
  std::vector<std::pair<std::string, std::string>> emitted;
  auto server = bridge::Server::start(echo_handlers(&emitted), 0);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  // The echo handler would have answered an object with args and cmd, so a plain null shows that
  // the call never got to it.
  EXPECT_EQ(post(port, "/invoke", R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.com"}})").body,
            "null");
  EXPECT_EQ(get(port, "/framework-calls").body,
            R"([{"args":{"url":"https://example.com"},"cmd":"plugin:opener|open_url"}])");
}

TEST(BridgeServer, EventsReachEveryOpenStreamInOrder) {
  std::vector<std::pair<std::string, std::string>> emitted;
  auto server = bridge::Server::start(echo_handlers(&emitted), 0);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  // The constructor returns only once the server has confirmed the stream, so nothing published
  // after this line can be missed.
  bridge_test::EventStream a(port), b(port);
  (*server)->publish("traffic", R"({"up":1})");
  (*server)->publish("log", "line one\nline two");
  // The streams are read one after the other; the frames for b wait in its socket meanwhile. The
  // line break in the second payload survives only if each of its lines is sent as data of its
  // own, since the client drops lines without that prefix.
  for (auto* stream : {&a, &b}) {
    EXPECT_EQ(stream->next(), std::make_pair(std::string("traffic"), std::string(R"({"up":1})")));
    EXPECT_EQ(stream->next(), std::make_pair(std::string("log"), std::string("line one\nline two")));
  }
}

// A drain that never meets its event gives up within its limit, though other events keep coming,
// and names the test's line; the stream's socket is closed by then.
TEST(BridgeServer, AStreamWaitGivesUpNamingItsLineWhileOtherEventsKeepComing) {
  std::vector<std::pair<std::string, std::string>> emitted;
  auto server = bridge::Server::start(echo_handlers(&emitted), 0);
  ASSERT_TRUE(server);
  bridge_test::EventStream events((*server)->port());
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    // An event every 5 ms makes up to about 200 during the wait of 1000 ms. A limit that began
    // anew with each event would never run out, so this tells a limit on the whole wait from one
    // on each frame.
    while (!done) {
      (*server)->publish("traffic", R"({"up":1})");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The stream is live before the timed wait starts: on a busy machine its start alone can take
  // longer than the wait.
  events.until([](const std::string& event, const std::string&) { return event == "traffic"; });
  try {
    events.until([](const std::string& event, const std::string&) { return event == "log"; },
                 std::chrono::milliseconds(1000));
    ADD_FAILURE() << "the wait did not give up";
  } catch (const test_support::GaveUp& e) {
    // The place comes from a default argument, which is evaluated where until is called, so it
    // names this file and not the client's header.
    EXPECT_THAT(e.what(), testing::HasSubstr("bridge_server_test.cpp:"));
    EXPECT_THAT(e.what(), testing::HasSubstr("gave up waiting after 1000 ms of real time for the awaited event"));
    EXPECT_THAT(e.what(), testing::HasSubstr("the last: traffic"));
  }
  // The flag must be set before the join, or the loop never ends. The checks above are EXPECT and
  // not ASSERT: an early return would destroy a thread that is still joinable, which terminates
  // the process.
  done = true;
  publisher.join();
}

TEST(BridgeServer, EmitHandsTheEventToTheProgram) {
  std::vector<std::pair<std::string, std::string>> emitted;
  auto server = bridge::Server::start(echo_handlers(&emitted), 0);
  ASSERT_TRUE(server);
  EXPECT_EQ(post((*server)->port(), "/emit", R"({"event":"toast-key","payload":["a",""]})").status, 200);
  // Stops the test here when nothing was recorded, as the next line reads the first element.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], std::make_pair(std::string("toast-key"), std::string(R"(["a",""])")));
}

TEST(BridgeServer, ServesOnlyFilesInsideTheInterfaceFolder) {
  const auto root = std::filesystem::temp_directory_path() / ("q58-bridge-ui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "assets");
  std::ofstream(root / "index.html") << "<!doctype html>";
  std::ofstream(root / "assets" / "app.js") << "export {}";
  // This file really exists right beside the served folder, so a 404 below means the path was
  // refused and not merely that nothing was there.
  std::ofstream(root.parent_path() / "q58-bridge-secret.txt") << "secret";
  std::vector<std::pair<std::string, std::string>> emitted;
  auto handlers = echo_handlers(&emitted);
  handlers.ui_root = root;
  auto server = bridge::Server::start(handlers, 0);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();

  const auto index = get(port, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html>");
  EXPECT_EQ(index.type, "text/html; charset=utf-8");
  // The query is no part of the file name: app.js is found despite ?v=1, and its type follows from
  // the extension.
  EXPECT_EQ(get(port, "/assets/app.js?v=1").type, "text/javascript");
  // In turn: a step up from the root, a step up out of a real subfolder, the same step
  // percent-encoded, an empty segment before a file that does exist, and a file that does not. The
  // client sends each target exactly as written, without tidying it first.
  for (const char* path : {"/../q58-bridge-secret.txt", "/assets/../../q58-bridge-secret.txt",
                           "/%2e%2e/q58-bridge-secret.txt", "/assets//app.js", "/missing.js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(port, path).status, 404);
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove(root.parent_path() / "q58-bridge-secret.txt");
}

// Counts the invokes that reach the program and echoes their command name.
struct Counting {
  std::atomic<int> reached{0};
  bridge::Handlers handlers() {
    bridge::Handlers h;
    // The handler captures this, so the Counting object has to outlive the server that was given
    // its handlers.
    h.invoke = [this](std::string cmd, json::Value, std::function<void(bridge::Answer)> reply) {
      // Counted before the reply, so a test that has seen an answer, or seen it held, can rely on
      // the count.
      ++reached;
      json::Writer w;
      w.string(cmd);
      reply(w.take());
    };
    return h;
  }
};

// Polls the held counts until `want` shows, within the shared real limit.
bool wait_held(std::uint16_t port, const std::string& want) {
  // The whole body is compared, so a different count or a further held command does not pass for
  // the awaited state.
  return test_support::eventually([&] { return get(port, "/control/held").body == want; });
}

TEST(BridgeServer, HeldAnswersWaitForTheirRelease) {
  Counting program;
  auto server = bridge::Server::start(program.handlers(), 0);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  EXPECT_EQ(post(port, "/control/hold", R"({"cmd":"get_snapshot"})").status, 200);

  // A post blocks until its answer comes, so the held ones need threads of their own while the
  // test goes on to release them.
  auto first = std::async(std::launch::async, [port] { return post(port, "/invoke", R"({"cmd":"get_snapshot"})"); });
  auto second = std::async(std::launch::async, [port] { return post(port, "/invoke", R"({"cmd":"get_snapshot"})"); });
  // Both answers must be held before the release below; an invoke arriving after it would simply
  // be answered, and the release of several answers at once would go untested.
  ASSERT_TRUE(wait_held(port, R"({"get_snapshot":2})"));
  // The command ran at once; only its answer waits. Other commands are not held.
  EXPECT_EQ(program.reached, 2);
  EXPECT_EQ(post(port, "/invoke", R"({"cmd":"get_logs"})").body, R"("get_logs")");
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // One release lets both waiting answers go, and they are the program's own.
  EXPECT_EQ(post(port, "/control/release", R"({"cmd":"get_snapshot"})").status, 200);
  EXPECT_EQ(first.get().body, R"("get_snapshot")");
  EXPECT_EQ(second.get().body, R"("get_snapshot")");
  EXPECT_EQ(get(port, "/control/held").body, "{}");
  // Released means no longer held.
  EXPECT_EQ(post(port, "/invoke", R"({"cmd":"get_snapshot"})").body, R"("get_snapshot")");
}

TEST(BridgeServer, ResetReleasesHeldAnswersAndForgetsEveryRule) {
  Counting program;
  auto server = bridge::Server::start(program.handlers(), 0);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  (void)post(port, "/control/hold", R"({"cmd":"a"})");
  (void)post(port, "/control/answer", R"({"cmd":"b","value":1})");
  (void)post(port, "/invoke", R"({"cmd":"plugin:window|close"})");
  auto held = std::async(std::launch::async, [port] { return post(port, "/invoke", R"({"cmd":"a"})"); });
  ASSERT_TRUE(wait_held(port, R"({"a":1})"));
  // Clears three kinds of state at once: the hold on a, the scripted answer for b and the recorded
  // framework call. The checks below take them in that order; the held answer is delivered, not
  // dropped.
  EXPECT_EQ(post(port, "/control/reset", "{}").status, 200);
  EXPECT_EQ(held.get().body, R"("a")");
  EXPECT_EQ(post(port, "/invoke", R"({"cmd":"b"})").body, R"("b")");
  EXPECT_EQ(get(port, "/framework-calls").body, "[]");
}

TEST(BridgeServer, ScriptedAnswersReplaceTheProgramsInTheirOrder) {
  Counting program;
  auto server = bridge::Server::start(program.handlers(), 0);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  // Rules for the same command queue up. The first serves one invoke and the second the next two,
  // so the fourth connect finds none left and reaches the program.
  ASSERT_EQ(post(port, "/control/answer", R"({"cmd":"connect","value":{"ok":1},"times":1})").status, 200);
  ASSERT_EQ(post(port, "/control/answer", R"({"cmd":"connect","rejection":{"code":"http_503","message":""},"times":2})")
                .status,
            200);
  // Without "times" a rule stays.
  ASSERT_EQ(post(port, "/control/answer", R"({"cmd":"diagnose_speed","rejection":"not built"})").status, 200);
  // A framework call answers what the test scripts and is still recorded.
  ASSERT_EQ(post(port, "/control/answer", R"({"cmd":"plugin:dialog|open","value":["/a.exe"]})").status, 200);

  struct Case {
    std::string cmd;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"connect", 200, R"({"ok":1})"},
      {"connect", 422, R"({"code":"http_503","message":""})"},
      {"connect", 422, R"({"code":"http_503","message":""})"},
      {"connect", 200, R"("connect")"},  // the rules are used up: the program answers
      {"diagnose_speed", 422, R"("not built")"},
      {"diagnose_speed", 422, R"("not built")"},
      {"plugin:dialog|open", 200, R"(["/a.exe"])"},
      {"plugin:dialog|open", 200, R"(["/a.exe"])"},
      {"plugin:window|close", 200, "null"},
  };
  // The order of the cases matters, because each invoke may use up a rule that the next one
  // depends on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const auto r = post(port, "/invoke", R"({"cmd":")" + c.cmd + R"("})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Of the nine invokes only the fourth connect got through; scripted answers and framework calls
  // do not run the handler.
  EXPECT_EQ(program.reached, 1);
  EXPECT_EQ(get(port, "/framework-calls").body,
            R"([{"args":{},"cmd":"plugin:dialog|open"},{"args":{},"cmd":"plugin:dialog|open"},)"
            R"({"args":{},"cmd":"plugin:window|close"}])");
}

TEST(BridgeServer, MalformedControlsAreRefused) {
  Counting program;
  auto server = bridge::Server::start(program.handlers(), 0);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  struct Case {
    std::string target, body;
    int status;
  };
  // Refused bodies are one that is no object, a cmd that is no string, an answer with neither
  // value nor rejection, one with both, and a times that is zero or a string. The last case has a
  // sound body but an unknown endpoint, hence 404 and not 400.
  const Case cases[] = {
      {"/control/hold", "[]", 400},
      {"/control/hold", R"({"cmd":1})", 400},
      {"/control/answer", R"({"cmd":"a"})", 400},
      {"/control/answer", R"({"cmd":"a","value":1,"rejection":2})", 400},
      {"/control/answer", R"({"cmd":"a","value":1,"times":0})", 400},
      {"/control/answer", R"({"cmd":"a","value":1,"times":"1"})", 400},
      {"/control/unknown", R"({"cmd":"a"})", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(post(port, c.target, c.body).status, c.status);
  }
  // None of them left a rule behind.
  EXPECT_EQ(post(port, "/invoke", R"({"cmd":"a"})").body, R"("a")");
}

TEST(BridgeServer, ServesWhatTheServeHandlerAnswersWithThePolicy) {
  Counting program;
  auto handlers = program.handlers();
  std::vector<std::string> asked;
  handlers.serve = [&asked](std::string_view target) -> std::optional<platform::PageResource> {
    asked.emplace_back(target);
    // The target still carries its query, as in /index.html?linux, so an exact comparison with the
    // file name would miss it.
    if (target.starts_with("/index.html") || target == "/") return platform::PageResource{"<p>", "text/html"};
    return std::nullopt;
  };
  handlers.content_security_policy = "default-src 'self'";
  auto server = bridge::Server::start(handlers, 0);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  const auto page = get(port, "/index.html?linux");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>");
  EXPECT_EQ(page.type, "text/html");
  EXPECT_EQ(page.policy, "default-src 'self'");
  EXPECT_EQ(get(port, "/nope.js").status, 404);
  // The endpoints are not files.
  EXPECT_EQ(get(port, "/bridge").body, R"({"bridge":"test"})");
  // The handler saw both page requests in order, query included, and was not asked for /bridge.
  EXPECT_EQ(asked, (std::vector<std::string>{"/index.html?linux", "/nope.js"}));
}

}  // namespace
