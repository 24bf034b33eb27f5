/*
 * Drives a running bridge over HTTP and checks its raw answers: commands posted to /invoke, events
 * read from a stream, the interface's files fetched by GET, and the /control and /emit doors that
 * let a test set or trigger state directly. The bridge lives in the test's own process, so tests
 * also compare its answers with what the program's functions return and read its state and data
 * folder. A test that expects an event opens its stream before the action that emits it.
 */
#include "tools/test-bridge/bridge_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/http_client.hpp"
#include "bridge/suite_bridge.hpp"
#include "core/base/json/json.hpp"
#include "desktop/model/app_config.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/program/setup.hpp"
#include "desktop/state/events.hpp"
#include "desktop/storage/key_registry.hpp"
#include "desktop/window/ui_files.hpp"
#include "support/child_process.hpp"

namespace {

using bridge_test::get;
using bridge_test::post;

class BridgeApp : public bridge_test::SuiteBridge<false> {};

TEST_F(BridgeApp, AnswersCommandsThroughTheRealDispatcher) {
  // The reply is a JSON string, so its quotes are part of the compared body, and the status is
  // still 200.
  const auto tile = post(port(), "/invoke", R"({"cmd":"phone_add_tile","args":{}})");
  EXPECT_EQ(tile.status, 200);
  EXPECT_EQ(tile.body, R"("unsupported")");

  // The two failures below share status 422 but differ in shape: an unknown command gives a bare
  // JSON string with the name as it was sent, a command's own failure gives an object with code
  // and message.
  const auto unknown = post(port(), "/invoke", R"({"cmd":"Ping_node","args":{"id":"a"}})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body, R"("Command Ping_node not found")");

  // Five hex digits fit neither the #RGB nor the #RRGGBB form, so the command itself refuses its
  // argument.
  const auto bad_color = post(port(), "/invoke", R"({"cmd":"set_system_bars","args":{"color":"#12345","light":true}})");
  EXPECT_EQ(bad_color.status, 422);
  EXPECT_EQ(bad_color.body, R"({"code":"internal","message":"bad color"})");
}

TEST_F(BridgeApp, SaveSettingsStoresInTheDataFolderAndEmitsTheRecord) {
  bridge_test::EventStream events(port());
  settings::Settings wanted = settings::default_settings();
  wanted.language = "en";
  std::string record;
  settings::write_settings_json(wanted, record);

  // The record is already JSON text, so it goes in unquoted; the two closing braces end args and
  // the request.
  const auto saved = post(port(), "/invoke", R"({"cmd":"save_settings","args":{"settings":)" + record + "}}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::ifstream file(dir_->path() / "data" / "settings.json");
  std::stringstream text;
  text << file.rdbuf();
  // The stored file has a space after the colon while the event below is compact, hence the two
  // different search texts.
  EXPECT_NE(text.str().find(R"("language": "en")"), std::string::npos) << text.str();

  const auto [event, payload] = events.next();
  EXPECT_EQ(event, "settings");
  EXPECT_NE(payload.find(R"("language":"en")"), std::string::npos) << payload;
}

TEST_F(BridgeApp, EventsEmittedInsideTheProgramReachTheStream) {
  bridge_test::EventStream events(port());
  // The payload is an array of the key and the second argument, which stays in place as "" when
  // empty.
  events::emit_toast_key("boot.crashed", "", lib::app_handle());
  EXPECT_EQ(events.next(), std::make_pair(std::string("toast-key"), std::string(R"(["boot.crashed",""])")));

  // And the test-only door emits through the same handle.
  EXPECT_EQ(post(port(), "/emit", R"({"event":"expiry-reminder","payload":3})").status, 200);
  EXPECT_EQ(events.next(), std::make_pair(std::string("expiry-reminder"), std::string("3")));
}

TEST_F(BridgeApp, ServesTheProgramsOwnFilesWithItsPolicy) {
  const auto index = window::ui_file_body("/index.html");
  ASSERT_TRUE(index);
  // The root path and a query string must both lead to the same index page.
  for (const char* path : {"/", "/index.html", "/index.html?linux"}) {
    SCOPED_TRACE(path);
    const auto page = get(port(), path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, *index);
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_EQ(page.policy, app_config::app_config::kContentSecurityPolicy);
  }
  // Every file of the table is served as the program serves it.
  for (const auto& file : window::ui_files()) {
    SCOPED_TRACE(file.path);
    const auto served = get(port(), std::string(file.path));
    EXPECT_EQ(served.status, 200);
    // A file that cannot be decompressed is compared with "?", so it shows up as a mismatch
    // instead of ending the test.
    EXPECT_EQ(served.body, window::decompress_ui_file(file).value_or("?"));
    EXPECT_EQ(served.type, window::content_type_for(file.path));
  }
  EXPECT_EQ(get(port(), "/no-such-file.js").status, 404);
  EXPECT_EQ(get(port(), "/assets/").status, 404);
}

TEST_F(BridgeApp, WithoutAProviderTheProviderDoorAnswersNullAndTheCatalogueIsBuiltIn) {
  const auto provider = get(port(), "/control/provider");
  EXPECT_EQ(provider.status, 200);
  EXPECT_EQ(provider.body, R"({"url":null})");
  EXPECT_EQ(bridge_->state().catalogue_hosts, storage::builtin_catalogue_hosts());
}

// A copy of sleep started as amneziavpn.exe (a name no other test runs): the conflict check names it, its resolution ends it, and
// the program list shows it with its path (an executable here has no title and no icon).
TEST_F(BridgeApp, TheConflictCheckFindsAndEndsARunningClient) {
  const auto copy = dir_->path() / "elsewhere" / "amneziavpn.exe";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file("/bin/sleep", copy);
  // The argument makes the copy sleep for 30 seconds, so it must outlast the checks below, and it
  // ends by itself if nothing kills it.
  test_support::ChildProcess client(copy.string(), {"30"});
  ASSERT_NE(client.pid(), 0u);

  const auto listed = post(port(), "/invoke", R"({"cmd":"list_apps","args":{}})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Value apps = json::Value::parse(listed.body);
  // Whole objects are compared, so an entry with one more field than name and path would not
  // match.
  const auto app = std::ranges::find(apps, json::Value{{"name", "amneziavpn.exe"}, {"path", copy.string()}});
  EXPECT_NE(app, apps.end()) << listed.body;

  const auto detected = post(port(), "/invoke", R"({"cmd":"detect_conflicts","args":{}})");
  ASSERT_EQ(detected.status, 200) << detected.body;
  const json::Value report = json::Value::parse(detected.body);
  EXPECT_NE(std::ranges::find(report["processes"], json::Value{{"pid", client.pid()}, {"name", "amneziavpn.exe"}}),
            report["processes"].end())
      << detected.body;

  // The request names processes by pid, while the answer lists them by name.
  const auto resolved = post(
      port(), "/invoke",
      R"({"cmd":"resolve_conflicts","args":{"kill":[)" + std::to_string(client.pid()) + R"(],"disableProxy":false}})");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(resolved.body, R"({"killed":["amneziavpn.exe"],"failed":[],"proxyDisabled":false})");
  // A killed child stays a zombie until its parent waits for it, so it is reaped before the
  // running check.
  client.reap();
  EXPECT_FALSE(client.running());
}

// The user's own proxy set through the door, as another program leaves it: the conflict check
// reports it, its resolution switches it off, and the door reads it off with its texts kept.
TEST_F(BridgeApp, TheSystemProxyDoorSetsAForeignProxyTheConflictCheckSwitchesOff) {
  const auto set = post(port(), "/control/system-proxy", R"({"server":"127.0.0.1:8888","bypass":"<local>"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(get(port(), "/control/system-proxy").body, R"({"bypass":"<local>","on":true,"server":"127.0.0.1:8888"})");

  const auto detected = post(port(), "/invoke", R"({"cmd":"detect_conflicts","args":{}})");
  ASSERT_EQ(detected.status, 200) << detected.body;
  EXPECT_EQ(json::Value::parse(detected.body)["foreignProxy"], "127.0.0.1:8888");

  const auto resolved =
      post(port(), "/invoke", R"({"cmd":"resolve_conflicts","args":{"kill":[],"disableProxy":true}})");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(resolved.body, R"({"killed":[],"failed":[],"proxyDisabled":true})");
  // Compared with the first reading only "on" has changed; server and bypass are as they were set.
  EXPECT_EQ(get(port(), "/control/system-proxy").body, R"({"bypass":"<local>","on":false,"server":"127.0.0.1:8888"})");
  const auto after = post(port(), "/invoke", R"({"cmd":"detect_conflicts","args":{}})");
  EXPECT_EQ(json::Value::parse(after.body)["foreignProxy"], json::Value());

  // Off through the door too, and a request it cannot read changes nothing.
  ASSERT_EQ(post(port(), "/control/system-proxy", R"({"server":"127.0.0.1:8889"})").status, 200);
  // In turn: no server, a server that is not text, a bypass that is not text, and an array in
  // place of an object.
  for (const char* bad : {R"({})", R"({"server":1})", R"({"server":"x","bypass":false})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(post(port(), "/control/system-proxy", bad).status, 400);
  }
  // Port 8889 was set just before the refused requests, so reading it back shows that none of
  // them, not even the one with a valid server "x", was applied.
  EXPECT_EQ(json::Value::parse(get(port(), "/control/system-proxy").body)["server"], "127.0.0.1:8889");
  ASSERT_EQ(post(port(), "/control/system-proxy", R"({"server":null})").status, 200);
  EXPECT_EQ(json::Value::parse(get(port(), "/control/system-proxy").body)["on"], false);
}

}  // namespace
