// Quick route rules through the test bridge: the program's own add_route_rule with the arguments the
// interface's fixtures script, its answer, the file it saves and the "settings" event.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/http_client.hpp"
#include "bridge/suite_bridge.hpp"
#include "core/base/json/json.hpp"
#include "desktop/model/settings.hpp"

namespace {

using bridge_test::post;

json::Value ui_fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" /
                   "fixtures" / (std::string(name) + ".json"));
  std::stringstream text;
  text << in.rdbuf();
  return json::Value::parse(text.str());
}

class BridgeRouteRule : public bridge_test::SuiteBridge<false> {
 protected:
  static bridge_test::Reply call(std::string_view cmd, const json::Value& args) {
    return post(port(), "/invoke", R"({"cmd":")" + std::string(cmd) + R"(","args":)" + json::write_compact(args) + "}");
  }
  // Empty before the first save.
  static std::string on_disk() {
    std::ifstream file(dir_->path() / "data" / "settings.json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
};

TEST_F(BridgeRouteRule, AnswersTheSettingsTheDirectFixtureShows) {
  const json::Value fixture = ui_fixture("add_route_rule-direct");
  // The program as the fixture's screen shows it, before the rule: its members with empty lists.
  std::string text;
  settings::write_settings_json(settings::default_settings(), text);
  json::Value before = json::Value::parse(text);
  for (const auto& [key, value] : fixture["answer"].items()) {
    if (key != "route") {
      before[key] = value;
      continue;
    }
    for (const auto& [member, v] : value.items()) before["route"][member] = v;
  }
  before["route"]["customDirect"] = json::Value::array();
  before["route"]["customProxy"] = json::Value::array();
  // Events reach the stream through the program's main loop, so the save's own may come after its
  // answer: the stream opens first and takes it before the rule is added.
  bridge_test::EventStream events(port());
  ASSERT_EQ(call("save_settings", {{"settings", before}}).status, 200);
  events.until([](const std::string& event, const std::string&) { return event == "settings"; });

  const auto added = call("add_route_rule", fixture["args"]);
  ASSERT_EQ(added.status, 200) << added.body;
  const json::Value answer = json::Value::parse(added.body);
  ASSERT_FALSE(fixture["answer"].empty());
  for (const auto& [key, value] : fixture["answer"].items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(answer.contains(key));
    if (key == "route") {
      for (const auto& [member, expected] : value.items()) EXPECT_EQ(answer["route"][member], expected) << member;
    } else {
      EXPECT_EQ(answer[key], value);
    }
  }
  // The record answered is the one saved and published.
  EXPECT_EQ(json::Value::parse(on_disk())["route"]["customDirect"], fixture["answer"]["route"]["customDirect"]);
  EXPECT_EQ(events.next(), std::make_pair(std::string("settings"), added.body));
}

TEST_F(BridgeRouteRule, RefusesAsTheInvalidFixtureSays) {
  const json::Value fixture = ui_fixture("add_route_rule-invalid");
  const std::string kept = on_disk();
  const auto refused = call("add_route_rule", fixture["args"]);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(json::Value::parse(refused.body), fixture["rejection"]);
  EXPECT_EQ(on_disk(), kept);
}

}  // namespace
