/*
 * Runs detect_conflicts, resolve_conflicts and list_apps against a recorded process table and a
 * test proxy registry, and compares their JSON answers word for word. The fixture registers the
 * recorded processes and the proxy host; a test then writes the proxy settings, puts an engine
 * session behind the engine lock and calls a command by name. What counts as a conflict depends on
 * that shared state: the session's process id, its proxy marker and the list of temporary engines.
 * The last test builds its own environment, because the fixture would already have registered the
 * processes.
 */
#include "desktop/commands/conflict_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/json/json.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/runtime/watched_flag.hpp"
#include "desktop/state/engine_lock.hpp"
#include "fakes/recorded_exe_resources.hpp"
#include "fakes/recorded_processes.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/wininet.hpp"
#include "support/command_env.hpp"
#include "support/proxy_host.hpp"
#include "support/stop_unless.hpp"

namespace {

using fakes::RecordedProcesses;
using invoke::Answer;

// An installed session claims this id as its core process. Without a session the same process is
// reported as a conflict.
constexpr std::uint32_t kEngine = 21;
// SetUp lists this id among the temporary engines, so detection leaves it out even when no session
// exists.
constexpr std::uint32_t kTempEngine = 22;

// The kinds differ in what they claim: system_proxy brings a core and a proxy marker, tun a core
// but no marker, none neither of them.
enum class Session { none, system_proxy, tun };

class ConflictCommands : public ::testing::Test {
 protected:
  tests::CommandEnv env;
  test_support::ProxyHostEnv proxy;
  // The rows are chosen to tell the rules apart. Two share name and path, 23 differs from them in
  // letter case and folder, 24 lies in the Windows folder, and 25 is an ordinary program that must
  // never be ended.
  std::shared_ptr<RecordedProcesses> recorded = std::make_shared<RecordedProcesses>(
      1000, std::vector<RecordedProcesses::Process>{
                {.pid = kEngine, .name = "xray.exe", .path = "D:\\elsewhere\\xray.exe"},
                {.pid = kTempEngine, .name = "xray.exe", .path = "D:\\elsewhere\\xray.exe"},
                {.pid = 23, .name = "XRAY.EXE", .path = "E:\\XRAY.EXE"},
                {.pid = 24, .name = "notepad.exe", .path = "C:\\Windows\\notepad.exe"},
                {.pid = 25, .name = "game.exe", .path = "D:\\Games\\game.exe"}});
  std::shared_ptr<fakes::RecordedExeResources> resources = std::make_shared<fakes::RecordedExeResources>();

  void SetUp() override {
    env.app->system_proxy = proxy.host;
    (void)env.handle->manage(std::make_shared<measurements::MachineProcesses>(
        measurements::MachineProcesses{.table = recorded, .processes = recorded, .resources = resources}));
    env.app->temp_engine_pids->lock()->push_back(kTempEngine);
  }

  // Blocks on the future until the coroutine has finished, so the state it changes is in place
  // when the next statement runs.
  void run(boost::asio::awaitable<void> work) {
    test_support::get_within(boost::asio::co_spawn(env.rt.executor(), std::move(work), boost::asio::use_future));
  }

  // Replaces whatever session an earlier call left; Session::none stores a null pointer. One test
  // can therefore walk through several kinds in turn.
  void install(Session kind) {
    std::shared_ptr<engine::EngineSession> session;
    if (kind != Session::none) {
      session = std::make_shared<engine::EngineSession>();
      engine::CoreProcess core;
      core.pid = kEngine;
      core.exited = std::make_shared<runtime::WatchedFlag>();
      session->core = core;
      if (kind == Session::system_proxy) {
        session->mode = settings::ConnectionMode::system_proxy;
        session->system_proxy = engine::ProxyMarker{
            .server = "127.0.0.1:10809", .pid = 1, .started = std::nullopt, .previous = std::nullopt};
      } else {
        session->service_tunnel = true;
      }
    }
    // The state and session are parameters, not captures, so the coroutine frame holds its own
    // shared pointers and does not depend on the lambda object staying alive.
    run([](std::shared_ptr<state::AppState> app,
           std::shared_ptr<engine::EngineSession> s) -> boost::asio::awaitable<void> {
      auto locking = state::lock_engine(*app->runtime);
      auto guard = co_await std::move(locking);
      // The assignment happens while the guard is held, and the guard is released when the
      // coroutine ends.
      guard->session = std::move(s);
    }(env.app, std::move(session)));
  }

  // A failed ASSERT leaves this helper but not the calling test, which then goes on with the
  // registry half written and fails later on its answers.
  void set_system_proxy(std::uint32_t enable, std::string_view server) {
    auto key = platform::create_registry_key(*proxy.registry, platform::RootKey::CurrentUser,
                                             platform::kInternetSettingsKey, platform::kKeyAllAccess);
    ASSERT_TRUE(key);
    ASSERT_TRUE(platform::set_registry_dword(*key, "ProxyEnable", enable));
    ASSERT_TRUE(platform::set_registry_string(*key, "ProxyServer", server));
  }

  Answer call(std::string name, json::Value args = json::Value::object()) {
    return env.call(std::move(name), std::move(args));
  }

  // Keeps the ring's order and drops entries from other sources, which would otherwise upset the
  // exact comparison in the resolve test.
  std::vector<std::string> app_log() {
    std::vector<std::string> lines;
    for (const auto& entry : *env.app->runtime->log_ring.lock())
      if (entry.source == "app") lines.push_back(entry.text);
    return lines;
  }
};

// The cases share one environment and one registry value, so the answers can differ only through
// the session. Process 23 is found despite its upper-case name, and 24 and 25 are not reported at
// all.
TEST_F(ConflictCommands, DetectLeavesOutTheProgramsOwnEnginesAndProxy) {
  struct Case {
    std::string_view name;
    Session session;
    std::string_view expected;
  } cases[] = {
      {"connected through the system proxy", Session::system_proxy,
       R"({"processes":[{"pid":23,"name":"XRAY.EXE"}],"foreignProxy":null})"},
      // Without an engine its id is nobody's and the proxy text is someone else's.
      {"no connection", Session::none,
       R"({"processes":[{"pid":21,"name":"xray.exe"},{"pid":23,"name":"XRAY.EXE"}],"foreignProxy":"127.0.0.1:10809"})"},
      {"a TUN connection sets no proxy", Session::tun,
       R"({"processes":[{"pid":23,"name":"XRAY.EXE"}],"foreignProxy":"127.0.0.1:10809"})"},
  };
  set_system_proxy(1, "127.0.0.1:10809");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.session);
    EXPECT_EQ(call("detect_conflicts"), Answer(std::string(c.expected)));
  }
}

// The ids in "kill" are a request, not an order: an id is ended only if the new scan also finds it
// to be a conflict. Five are asked for and one qualifies.
TEST_F(ConflictCommands, ResolveScansAgainEndsAndLogs) {
  set_system_proxy(1, "10.0.0.1:3128");
  install(Session::system_proxy);
  // Asked for: the own engine, a temporary engine, a gone process, a program that is no client,
  // and a detected client.
  const json::Value kill = json::Value::array({kEngine, kTempEngine, 99, 25, 23});
  EXPECT_EQ(call("resolve_conflicts", {{"kill", kill}, {"disableProxy", true}}),
            Answer(R"({"killed":["XRAY.EXE"],"failed":[],"proxyDisabled":true})"));
  // The four other ids were not even attempted, which is why they are missing from "failed" as
  // well as from "killed".
  EXPECT_EQ(recorded->ended_attempts(), std::vector<std::uint32_t>{23});
  EXPECT_EQ(app_log(), std::vector<std::string>{"Завершён конфликтующий процесс XRAY.EXE"});
  EXPECT_EQ(proxy.flags(), platform::kProxyTypeDirect);
  // A second resolution finds nothing left to end or switch off.
  EXPECT_EQ(call("resolve_conflicts", {{"kill", kill}, {"disableProxy", true}}),
            Answer(R"({"killed":[],"failed":[],"proxyDisabled":false})"));
}

// One bad id refuses the whole call, so the valid 23 beside -1 survives, and a bare number is not
// taken for a list of one.
TEST_F(ConflictCommands, RefusedArgumentsEndNothing) {
  struct Case {
    std::string_view args;
  } cases[] = {{R"({"kill":[23,-1],"disableProxy":true})"}, {R"({"kill":23,"disableProxy":true})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto answer = call("resolve_conflicts", json::Value::parse(c.args));
    EXPECT_FALSE(answer.has_value());
  }
  EXPECT_TRUE(recorded->ended_attempts().empty());
}

// Each executable name once (the engines share one), nothing from the Windows folder.
TEST_F(ConflictCommands, ListAppsAnswersTheProgramsWithoutTheWindowsFolder) {
  // Only this program has version information, so the answer carries a title for it and leaves the
  // field out for xray.exe.
  resources->files["D:\\Games\\game.exe"] = {.descriptions = {{"040904b0", fakes::utf16le(u"Game")}},
                                             .has_version = true};
  // Names are compared without regard to case: E:\XRAY.EXE folds into the first xray.exe row,
  // whose path is kept. The answer does not follow the table's order, where game.exe comes last.
  EXPECT_EQ(call("list_apps"), Answer(R"([{"name":"game.exe","path":"D:\\Games\\game.exe","title":"Game"},)"
                                      R"({"name":"xray.exe","path":"D:\\elsewhere\\xray.exe"}])"));
}

// Each command's answer when it has nothing to scan, end or switch off.
struct EmptyAnswer {
  std::string_view command;
  json::Value args;
  std::string_view expected;
};
// The resolve request names a real conflict and asks for the proxy to be switched off, so its
// empty answer shows that both were held back.
std::vector<EmptyAnswer> empty_answers() {
  return {
      {"detect_conflicts", json::Value::object(), R"({"processes":[],"foreignProxy":null})"},
      {"resolve_conflicts",
       {{"kill", json::Value::array({23})}, {"disableProxy", true}},
       R"({"killed":[],"failed":[],"proxyDisabled":false})"},
      {"list_apps", json::Value::object(), "[]"},
  };
}

// The foreign proxy is really set, yet detection answers null and resolution leaves it alone:
// without a scan the proxy half is not carried out either.
TEST_F(ConflictCommands, AFailedScanAnswersAnEmptyResult) {
  recorded->fail_snapshots();
  set_system_proxy(1, "10.0.0.1:3128");
  for (const EmptyAnswer& c : empty_answers()) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(std::string(c.command), c.args), Answer(std::string(c.expected)));
  }
  EXPECT_TRUE(recorded->ended_attempts().empty());
  EXPECT_EQ(platform::read_system_proxy_server(*proxy.registry), "10.0.0.1:3128");
}

// Before the program registers the machine's processes nothing is scanned, ended or switched off:
// the commands never fall back to a scan of their own.
TEST(ConflictCommandsUnregistered, EachAnswersItsEmptyResult) {
  tests::CommandEnv env;
  test_support::ProxyHostEnv proxy;
  env.app->system_proxy = proxy.host;
  // A foreign proxy must be present, or the null and false in the expected answers would prove
  // nothing.
  auto key = platform::create_registry_key(*proxy.registry, platform::RootKey::CurrentUser,
                                           platform::kInternetSettingsKey, platform::kKeyAllAccess);
  ASSERT_TRUE(key);
  ASSERT_TRUE(platform::set_registry_dword(*key, "ProxyEnable", 1));
  ASSERT_TRUE(platform::set_registry_string(*key, "ProxyServer", "10.0.0.1:3128"));
  for (const EmptyAnswer& c : empty_answers()) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(env.call(std::string(c.command), c.args), Answer(std::string(c.expected)));
  }
  EXPECT_EQ(platform::read_system_proxy_server(*proxy.registry), "10.0.0.1:3128");
}

}  // namespace
