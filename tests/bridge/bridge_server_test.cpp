#include "tools/test-bridge/bridge_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/http_client.hpp"

namespace {

using bridge_test::get;
using bridge_test::post;

// Echoes the invoke back, rejects "no", and answers "later" from another thread.
bridge::Handlers echo_handlers(std::vector<std::pair<std::string, std::string>>* emitted) {
  bridge::Handlers h;
  h.invoke = [](std::string cmd, json::Value args, std::function<void(bridge::Answer)> reply) {
    if (cmd == "no") return reply(std::unexpected(std::string(R"("Command no not found")")));
    if (cmd == "later") {
      std::thread([reply] { reply(std::string("\"late\"")); }).detach();
      return;
    }
    reply(json::Value{{"cmd", cmd}, {"args", args}}.dump());
  };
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

  EXPECT_EQ(post(port, "/invoke", R"({"cmd":"later"})").body, "\"late\"");
  EXPECT_EQ(post(port, "/invoke", "not json").status, 400);
  EXPECT_EQ(post(port, "/invoke", R"({"cmd":5})").status, 400);
}

TEST(BridgeServer, FrameworkCallsAreRecordedNotPassedOn) {
  std::vector<std::pair<std::string, std::string>> emitted;
  auto server = bridge::Server::start(echo_handlers(&emitted), 0);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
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
  bridge_test::EventStream a(port), b(port);
  (*server)->publish("traffic", R"({"up":1})");
  (*server)->publish("log", "line one\nline two");
  for (auto* stream : {&a, &b}) {
    EXPECT_EQ(stream->next(), std::make_pair(std::string("traffic"), std::string(R"({"up":1})")));
    EXPECT_EQ(stream->next(), std::make_pair(std::string("log"), std::string("line one\nline two")));
  }
}

TEST(BridgeServer, EmitHandsTheEventToTheProgram) {
  std::vector<std::pair<std::string, std::string>> emitted;
  auto server = bridge::Server::start(echo_handlers(&emitted), 0);
  ASSERT_TRUE(server);
  EXPECT_EQ(post((*server)->port(), "/emit", R"({"event":"toast-key","payload":["a",""]})").status, 200);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], std::make_pair(std::string("toast-key"), std::string(R"(["a",""])")));
}

TEST(BridgeServer, ServesOnlyFilesInsideTheInterfaceFolder) {
  const auto root = std::filesystem::temp_directory_path() / ("q58-bridge-ui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "assets");
  std::ofstream(root / "index.html") << "<!doctype html>";
  std::ofstream(root / "assets" / "app.js") << "export {}";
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
  EXPECT_EQ(get(port, "/assets/app.js?v=1").type, "text/javascript");
  for (const char* path : {"/../q58-bridge-secret.txt", "/assets/../../q58-bridge-secret.txt",
                           "/%2e%2e/q58-bridge-secret.txt", "/assets//app.js", "/missing.js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(port, path).status, 404);
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove(root.parent_path() / "q58-bridge-secret.txt");
}

}  // namespace
