/*
 * Runs the add_route_rule command through the dispatcher and compares what it leaves behind: the
 * answer or error text, the settings in memory, settings.json, the "settings" events and the
 * engine's starts. Env seeds the connection state and both route lists before a command runs.
 * Background work may outlast the answer, so tests call rt.join() before they read the engine's
 * starts or conclude that no event came. The last test replays the interface's own fixture files
 * against the command.
 */
#include "desktop/commands/quick_rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json/reader.hpp"
#include "desktop/state/settings_events.hpp"
#include "support/command_env.hpp"
#include "support/paths.hpp"
#include "support/poison.hpp"

namespace {

using connection_status::ConnectionState;
using Lists = std::vector<std::string>;

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// Seeding writes straight to the shared state, so nothing is saved or published by it: disk()
// stays "<missing>" and the event list stays empty until a command does its work. The settings
// guard ends with the constructor, before a command needs the lock.
struct Env : tests::CommandEnv {
  explicit Env(ConnectionState status = ConnectionState::disconnected, Lists direct = {}, Lists proxy = {}) {
    app->runtime->connection_status.write()->status = status;
    auto s = app->settings.write();
    s->route.customDirect = std::move(direct);
    s->route.customProxy = std::move(proxy);
  }
  invoke::Answer add(std::string host, std::string target) {
    return call("add_route_rule", {{"host", std::move(host)}, {"target", std::move(target)}});
  }
  // The read guard lasts for this statement alone; the tests compare the clone without holding the
  // lock.
  settings::Settings stored() { return settings::clone_settings(*app->settings.read()); }
  // The marker is not JSON, so a file that was never saved cannot pass for one with contents.
  std::string disk() { return files.read_file(dir / "settings.json").value_or("<missing>"); }
  // Payloads in the order the handle recorded them. Comparing the whole vector therefore also
  // checks how many events there were.
  std::vector<std::string> settings_events() {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == "settings") out.push_back(e.payload);
    return out;
  }
};

TEST(AddRouteRule, RefusalsComeBeforeAnythingChanges) {
  struct Case {
    std::string host;
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      // The message is the host after reduction: a scheme, path or port is still in it.
      {"https://x.com", "proxy", R"({"code":"invalid_rule","message":"https://x.com"})"},
      {"x.com:8080", "direct", R"({"code":"invalid_rule","message":"x.com:8080"})"},
      {"HTTPS://X.COM.", "direct", R"({"code":"invalid_rule","message":"https://x.com"})"},
      {"", "proxy", R"({"code":"invalid_rule","message":""})"},
      {"#x.com", "proxy", R"({"code":"invalid_rule","message":"#x.com"})"},
      // Only the two targets the interface offers: a misspelt one must not send the site around
      // the tunnel.
      {"example.com", "Proxy", R"({"code":"invalid_target","message":"Proxy"})"},
      {"example.com", "proxy ", R"({"code":"invalid_target","message":"proxy "})"},
      {"example.com", "", R"({"code":"invalid_target","message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    // The seed makes a wrong acceptance visible: taking "Proxy" for "proxy" would move example.com
    // out of the direct list, and the connected state would then restart the engine.
    Env env(ConnectionState::connected, {"example.com"}, {"b.example"});
    const settings::Settings before = env.stored();
    EXPECT_EQ(env.add(c.host, c.target), invoke::Answer(std::unexpected(c.expected)));
    EXPECT_EQ(env.stored(), before);
    EXPECT_EQ(env.disk(), "<missing>");
    // A late event or restart would be missed if the two lists were read before the background
    // work ended.
    env.rt.join();
    EXPECT_TRUE(env.handle->events().empty());
    EXPECT_TRUE(env.engine->starts().empty());
  }
}

TEST(AddRouteRule, MovesTheReducedHostBetweenTheLists) {
  struct Case {
    std::string_view name;
    Lists direct;
    Lists proxy;
    std::string host;
    std::string target;
    Lists expected_direct;
    Lists expected_proxy;
  };
  // The first row in full: "A.B.Example.COM." is lower-cased, loses its final dot and is cut to
  // "example.com", which goes after the existing "x.example". Under co.uk and msk.ru three labels
  // stay, while "x.co.com" keeps two. In "moved from direct" three of the five entries equal
  // example.com once spaces and repeated "domain:" prefixes are gone, which leaves a.example and
  // sub.example.com.
  const Case cases[] = {
      {"sub-domains dropped", {}, {"x.example"}, "A.B.Example.COM.", "proxy", {}, {"x.example", "example.com"}},
      {"country zone kept", {}, {}, "www.bbc.co.uk", "direct", {"bbc.co.uk"}, {}},
      {"city zone kept", {}, {}, "a.b.msk.ru", "direct", {"b.msk.ru"}, {}},
      {"zone under a long top-level label", {}, {}, "x.co.com", "proxy", {}, {"co.com"}},
      {"one label", {}, {}, "localhost", "direct", {"localhost"}, {}},
      {"IPv6 address", {}, {}, "2001:DB8::1", "direct", {"2001:db8::1"}, {}},
      // A network entry is another rule, left where it is.
      {"IPv4 address", {"192.0.2.0/24"}, {}, "192.0.2.1.", "proxy", {"192.0.2.0/24"}, {"192.0.2.1"}},
      // Every equal entry leaves the other list, whatever its spelling; the rest keep their order.
      {"moved from direct",
       {"example.com", "a.example", " domain:example.com ", "domain:domain:example.com", "sub.example.com"},
       {},
       "www.example.com",
       "proxy",
       {"a.example", "sub.example.com"},
       {"example.com"}},
      {"moved from proxy",
       {"a.example"},
       {"example.com", "b.example", "example.com"},
       "example.com",
       "direct",
       {"a.example", "example.com"},
       {"b.example"}},
      // Already there in another spelling: the chosen list stays as it is, the other still loses it.
      {"already listed",
       {"example.com"},
       {" domain:example.com "},
       "example.com",
       "proxy",
       {},
       {" domain:example.com "}},
      {"already listed, nothing to move", {}, {"example.com"}, "www.example.com", "proxy", {}, {"example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(ConnectionState::disconnected, c.direct, c.proxy);
    const auto answer = env.add(c.host, c.target);
    // Must stop the test here, as the answer is dereferenced below.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const settings::Settings stored = env.stored();
    EXPECT_EQ(stored.route.customDirect, c.expected_direct);
    EXPECT_EQ(stored.route.customProxy, c.expected_proxy);
    // The answer, the file and the event all hold the new record, saved even when unchanged.
    EXPECT_EQ(*answer, state::settings_to_json(settings::clone_settings(stored)));
    const json::Value on_disk = parse(env.disk());
    EXPECT_EQ(on_disk["route"]["customDirect"], json::Value(c.expected_direct));
    EXPECT_EQ(on_disk["route"]["customProxy"], json::Value(c.expected_proxy));
    // Read before the join: the event has to be out by the time the command answers, exactly once
    // and with the same text as the answer.
    EXPECT_EQ(env.settings_events(), std::vector<std::string>{*answer});
    env.rt.join();
    EXPECT_TRUE(env.engine->starts().empty()) << "not connected";
  }
}

TEST(AddRouteRule, RestartsARunningConnectionOnlyWhenTheListsChange) {
  struct Case {
    std::string_view name;
    ConnectionState status;
    Lists direct;
    Lists proxy;
    // One element for each engine start: {false} asks for exactly one start with that flag, {} for
    // none.
    std::vector<bool> starts;
  };
  const Case cases[] = {
      {"connected, new rule", ConnectionState::connected, {}, {}, {false}},
      {"connecting, new rule", ConnectionState::connecting, {}, {}, {false}},
      {"connected, only taken out of the other list",
       ConnectionState::connected,
       {"example.com"},
       {"example.com"},
       {false}},
      {"connected, nothing changes", ConnectionState::connected, {}, {"example.com"}, {}},
      {"disconnected", ConnectionState::disconnected, {}, {}, {}},
      {"failed", ConnectionState::error, {}, {}, {}},
  };
  // The rule is the same in all rows, example.com to proxy, so the seed alone decides whether the
  // lists change. With the host in both lists the proxy list stays as it is, yet losing the direct
  // entry is still a change and restarts the engine.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.status, c.direct, c.proxy);
    ASSERT_TRUE(env.add("example.com", "proxy").has_value());
    env.rt.join();
    EXPECT_EQ(env.engine->starts(), c.starts);
    // Saved and published either way.
    EXPECT_EQ(env.settings_events().size(), 1u);
  }
}

TEST(AddRouteRule, FailedSavesChangeNothingInMemory) {
  {
    SCOPED_TRACE("settings lock poisoned");
    Env env(ConnectionState::connected);
    // Memory is not compared in this block, since stored() would have to go through the same
    // poisoned lock. The missing file and the empty event list show that the command stopped
    // before saving.
    test_support::fail_while_holding(env.app->settings);
    EXPECT_EQ(env.add("example.com", "proxy"),
              invoke::Answer(std::unexpected(R"({"code":"internal","message":"settings lock"})")));
    EXPECT_EQ(env.disk(), "<missing>");
    env.rt.join();
    EXPECT_TRUE(env.handle->events().empty());
    EXPECT_TRUE(env.engine->starts().empty());
  }
  {
    SCOPED_TRACE("settings.json cannot be written");
    Env env(ConnectionState::connected);
    // Stays set for the rest of the block. The direct write_json_atomic call below fails in the
    // same way and so supplies the expected message, which keeps the system's wording out of the
    // test.
    env.files.fail_rename = std::make_error_code(std::errc::permission_denied);
    const auto answer = env.add("example.com", "proxy");
    ASSERT_FALSE(answer.has_value());
    const json::Value error = parse(answer.error());
    EXPECT_EQ(error["code"], "io");
    // The writer's own text, word for word.
    EXPECT_EQ(error["message"], env.store.write_json_atomic(env.dir / "settings.json", json::Value()).error().message);
    EXPECT_FALSE(error.contains("hint"));
    // The settings in memory must not run ahead of the file: a rule that could not be saved is not
    // kept for this session either.
    EXPECT_TRUE(env.stored().route.customProxy.empty());
    env.rt.join();
    EXPECT_TRUE(env.handle->events().empty());
    EXPECT_TRUE(env.engine->starts().empty());
  }
}

// Climbs two levels from the test fixtures' folder and goes down into the interface's: /a/b/c
// leads to /a/ui/tests/fixtures. A trailing slash on the first path would use up one of the two
// steps. A file that cannot be opened gives empty text, which is not valid JSON.
json::Value ui_fixture(const char* name) {
  std::ifstream in(std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" /
                   "fixtures" / name);
  std::stringstream text;
  text << in.rdbuf();
  return json::Value::parse(text.str());
}

// The interface's scripted answers are what the real command answers.
TEST(AddRouteRule, AnswersAsTheInterfacesFixturesSay) {
  {
    SCOPED_TRACE("add_route_rule-direct.json");
    const json::Value fixture = ui_fixture("add_route_rule-direct.json");
    Env env;
    {
      // The program as the fixture's screen shows it.
      auto s = env.app->settings.write();
      // The block around these writes ends the guard before the command runs and takes the
      // settings lock itself.
      s->language = "";
      s->theme = "system";
      s->route.mode = settings::RoutingMode::smart;
      s->route.blockAds = false;
      s->route.callsViaVpn = true;
    }
    const auto answer = env.call("add_route_rule", fixture["args"]);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const json::Value got = parse(*answer);
    // The fixture names only some members, and of "route" only some too.
    ASSERT_FALSE(fixture["answer"].empty());
    // An empty "answer" would let this loop pass without comparing anything, hence the assertion
    // before it. Members that the command returns beyond those in the fixture are not looked at.
    for (const auto& [key, value] : fixture["answer"].items()) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(got.contains(key));
      if (key == "route") {
        for (const auto& [member, expected] : value.items()) EXPECT_EQ(got["route"][member], expected) << member;
      } else {
        EXPECT_EQ(got[key], value);
      }
    }
  }
  {
    SCOPED_TRACE("add_route_rule-invalid.json");
    const json::Value fixture = ui_fixture("add_route_rule-invalid.json");
    Env env;
    const auto answer = env.call("add_route_rule", fixture["args"]);
    ASSERT_FALSE(answer.has_value());
    // Compared whole, unlike the answer above: a member too many in the error fails the test.
    // Parsing first makes the spacing of the two texts irrelevant.
    EXPECT_EQ(parse(answer.error()), fixture["rejection"]);
  }
}

}  // namespace
