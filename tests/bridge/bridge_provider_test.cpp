// The test bridge with its loopback provider: the subscription commands download through the
// program's own services, the clipboard door feeds clipboard_subscription, and the program's
// relaunch is recorded without ending the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/http_client.hpp"
#include "bridge/suite_bridge.hpp"
#include "core/base/json/json.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/settings_file.hpp"
#include "desktop/storage/store.hpp"
#include "platform/base/files.hpp"
#include "platform/system/sealer.hpp"
#include "support/eventually.hpp"
#include "tools/test-bridge/provider.hpp"

namespace {

using bridge_test::get;
using bridge_test::post;

std::string invoke_text(std::string_view cmd, const json::Value& args) {
  json::Value request = json::Value::object();
  request["cmd"] = std::string(cmd);
  request["args"] = args;
  return request.dump();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each location as "country name": the served names' flags become the countries.
std::vector<std::string> locations(const json::Value& view) {
  std::vector<std::string> out;
  for (const auto& node : view["nodes"])
    out.push_back(node["country"].get<std::string>() + " " + node["name"].get<std::string>());
  return out;
}

const std::vector<std::string> kLocations = {"de Germany", "nl Netherlands", "fi Finland"};

// The commands run under this bridge's own cell; events the program sends through the process's
// cell go to the first bridge of the process.
class BridgeProvider : public bridge_test::SuiteBridge<true> {
 protected:
  // A limited administrator's token, as the command line records it: the program would start
  // itself elevated and exit.
  static void SetUpTestSuite() { start({.token_elevation = "limited"}); }
  static std::string provider_url() {
    const auto answer = json::Value::parse(get(port(), "/control/provider").body);
    return answer["url"].get<std::string>();
  }
  static bridge_test::Reply call(std::string_view cmd, const json::Value& args = json::Value::object()) {
    return post(port(), "/invoke", invoke_text(cmd, args));
  }
  static bridge_test::Reply set_clipboard(const json::Value& text) {
    json::Value body = json::Value::object();
    body["text"] = text;
    return post(port(), "/control/clipboard", body.dump());
  }
};

TEST_F(BridgeProvider, TheProviderLinkIsOnTheCatalogueHostsAndAnHttpsUrl) {
  const std::string url = provider_url();
  EXPECT_EQ(url, bridge_->provider_url());
  EXPECT_TRUE(url.starts_with("https://" + std::string(bridge::kProviderHost) + "/sub/")) << url;
  EXPECT_EQ(bridge_->state().catalogue_hosts, std::vector<std::string>{std::string(bridge::kProviderHost)});
}

TEST_F(BridgeProvider, SetSubscriptionDownloadsTheThreeLocationsAndStoresTheLinkSealed) {
  const std::string url = provider_url();
  const auto set = call("set_subscription", {{"url", url}});
  ASSERT_EQ(set.status, 200) << set.body;
  const auto view = json::Value::parse(set.body);
  EXPECT_EQ(locations(view), kLocations);
  // The provider's headers reached the view: the card's title and figures.
  EXPECT_NE(set.body.find("Q58 Test Provider"), std::string::npos) << set.body;
  EXPECT_NE(set.body.find(std::to_string(50ull << 30)), std::string::npos) << set.body;

  // settings.json holds the link sealed only, and the sealed form opens to it.
  const auto file = dir_->path() / "data" / "settings.json";
  const std::string text = read_file(file);
  EXPECT_EQ(text.find(bridge::kProviderHost), std::string::npos) << text;
  EXPECT_NE(text.find("subscriptionUrlSealed"), std::string::npos) << text;
  platform::PosixFileOps files;
  platform::UserSealer sealer(dir_->path() / "platform", ::getuid());
  std::ostringstream errors;
  storage::Store store(files, sealer, errors);
  EXPECT_EQ(storage::load_settings_file(store, file).settings.subscriptionUrl, url);

  // And a refresh of the active key downloads again.
  const auto refreshed = call("refresh_subscription");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const auto again = json::Value::parse(refreshed.body);
  EXPECT_EQ(locations(again), kLocations);
  EXPECT_GE(again["fetchedAt"].get<std::int64_t>(), view["fetchedAt"].get<std::int64_t>());
}

TEST_F(BridgeProvider, ClipboardSubscriptionReadsWhatTheClipboardDoorSet) {
  const std::string url = provider_url();
  struct Case {
    std::string_view name;
    json::Value text;
    json::Value expected;
  };
  const Case cases[] = {
      {.name = "the provider's link", .text = "  " + url + "\n", .expected = url},
      {.name = "the link inside the program's import link", .text = "q58vpn://import?url=" + url, .expected = url},
      // The catalogue holds the provider's name alone: a link of another host is not offered.
      {.name = "a link off the catalogue", .text = "https://sub.example.com/sub/abc", .expected = nullptr},
      {.name = "the link among other words", .text = "my key: " + url, .expected = nullptr},
      {.name = "no text", .text = nullptr, .expected = nullptr},
      {.name = "the link again after nothing", .text = url, .expected = url},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(set_clipboard(c.text).status, 200);
    const auto answer = call("clipboard_subscription");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json::Value::parse(answer.body), c.expected);
  }
  EXPECT_EQ(post(port(), "/control/clipboard", R"({"text":3})").status, 400);
  EXPECT_EQ(post(port(), "/control/clipboard", "{}").status, 400);
}

TEST_F(BridgeProvider, RelaunchAsAdminIsRecordedAndTheBridgeGoesOn) {
  // The suite's token is a limited administrator's (SetUpTestSuite).
  const auto relaunch = call("relaunch_as_admin", {{"connectAfter", true}});
  ASSERT_EQ(relaunch.status, 200) << relaunch.body;
  EXPECT_EQ(relaunch.body, "null");

  const auto recorded = json::Value::parse(get(port(), "/control/recorded").body);
  ASSERT_EQ(recorded["shellExecute"].size(), 1u) << recorded.dump();
  EXPECT_EQ(recorded["shellExecute"][0]["verb"], "runas");
  EXPECT_EQ(recorded["shellExecute"][0]["parameters"], "--relaunch-from=" + std::to_string(::getpid()) + " --connect");
  // The exit request reaches the main loop only after the answer; the bridge keeps serving.
  EXPECT_TRUE(test_support::eventually(
      [&] { return !json::Value::parse(get(port(), "/control/recorded").body)["exits"].empty(); }));
  const auto later = json::Value::parse(get(port(), "/control/recorded").body);
  EXPECT_EQ(later["exits"], json::Value::parse(R"([{"code":0,"restart":false}])"));
  EXPECT_EQ(call("phone_add_tile").body, R"("unsupported")");
}

// The seeding door fills what get_connections and traffic_history read, in their own forms.
TEST_F(BridgeProvider, SeededRowsAndSamplesComeBackThroughTheCommands) {
  const std::string seed = R"({"connections":[
      {"host":"example.org","port":443,"process":"app.exe","route":"direct","count":3,"lastSeen":1700000000000,"upload":1,"download":2},
      {"host":"2001:db8::1","port":80,"process":null,"route":"proxy","count":1,"lastSeen":1700000001000,"upload":0,"download":5}],
    "traffic":[{"at":1700000000000,"up":1,"down":2,"directUp":3,"directDown":4}]})";
  ASSERT_EQ(post(port(), "/control/seed", seed).status, 200);
  const auto rows = call("get_connections");
  ASSERT_EQ(rows.status, 200) << rows.body;
  EXPECT_EQ(json::Value::parse(rows.body), json::Value::parse(R"([
      {"host":"2001:db8::1","port":80,"process":null,"route":"proxy","count":1,"lastSeen":1700000001000,"upload":0,"download":5},
      {"host":"example.org","port":443,"process":"app.exe","route":"direct","count":3,"lastSeen":1700000000000,"upload":1,"download":2}])"));
  const auto samples = call("traffic_history", {{"since", nullptr}});
  ASSERT_EQ(samples.status, 200) << samples.body;
  EXPECT_EQ(json::Value::parse(samples.body),
            json::Value::parse(R"([{"at":1700000000000,"up":1,"down":2,"directUp":3,"directDown":4}])"));
  // Nothing is stored from a request that does not read whole.
  EXPECT_EQ(post(port(), "/control/seed", R"({"connections":[{"host":"a.example","port":1,"lastSeen":1,"route":"x"}]})")
                .status,
            400);
  EXPECT_EQ(post(port(), "/control/seed", R"({"connections":[{"host":"a.example"}]})").status, 400);
  EXPECT_EQ(json::Value::parse(call("get_connections").body).size(), 2u);
  ASSERT_EQ(call("clear_connections").status, 200);
}

// A controller's reply seeded as text goes through the reader and the table's update: one row per
// host and program; an unreadable reply is refused with the reader's message and stores nothing.
TEST_F(BridgeProvider, SeededControllerRepliesFeedTheTableThroughTheReader) {
  ASSERT_EQ(call("clear_connections").status, 200);
  const std::string reply =
      R"({"uploadTotal":1,"downloadTotal":2,"connections":[)"
      R"({"id":"1","chains":["proxy"],"metadata":{"host":"v.example","destinationPort":"443","processPath":"C:\\A\\chrome.exe"}},)"
      R"({"id":"2","chains":["proxy"],"metadata":{"host":"v.example","destinationPort":443,"processPath":"/usr/bin/curl"}},)"
      R"({"id":"3","chains":["REJECT"],"metadata":{"host":"ads.example","destinationPort":80}}]})";
  json::Value seed = {{"controller", reply}};
  ASSERT_EQ(post(port(), "/control/seed", seed.dump()).status, 200);
  std::vector<std::string> rows;
  for (const auto& row : json::Value::parse(call("get_connections").body))
    rows.push_back(row.at("host").get<std::string>() + " " +
                   (row.at("process").is_null() ? std::string("-") : row.at("process").get<std::string>()) + " " +
                   row.at("route").get<std::string>());
  std::ranges::sort(rows);
  EXPECT_EQ(rows,
            (std::vector<std::string>{"ads.example - block", "v.example chrome.exe proxy", "v.example curl proxy"}));

  const auto refused = post(port(), "/control/seed", json::Value{{"controller", R"({"connections":null})"}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "controller: invalid type: null, expected a sequence at line 1 column 19");
  EXPECT_EQ(json::Value::parse(call("get_connections").body).size(), 3u);
  ASSERT_EQ(call("clear_connections").status, 200);
}

// Seeded pings are what the snapshot's ping table shows; a request that does not read whole
// leaves the table as it was.
TEST_F(BridgeProvider, SeededPingsComeBackInTheSnapshot) {
  // The seeded ids only: the refreshes of the tests before ping the provider's locations too.
  const auto pings = [&] {
    const auto snapshot = call("get_snapshot");
    EXPECT_EQ(snapshot.status, 200) << snapshot.body;
    json::Value seeded_ids = json::Value::object();
    const json::Value answer = json::Value::parse(snapshot.body);
    for (const auto& [id, delay] : answer.at("pings").items())
      if (id.starts_with("loc-")) seeded_ids[id] = delay;
    return seeded_ids;
  };
  ASSERT_EQ(post(port(), "/control/seed", R"({"pings":{"loc-a":40,"loc-b":null}})").status, 200);
  const auto seeded = json::Value::parse(R"({"loc-a":40,"loc-b":null})");
  EXPECT_EQ(pings(), seeded);

  struct Case {
    const char* name;
    const char* body;
  };
  const Case malformed[] = {
      {.name = "not an object", .body = R"({"pings":[40]})"},
      {.name = "a negative delay", .body = R"({"pings":{"loc-a":-1}})"},
      {.name = "a delay as text", .body = R"({"pings":{"loc-a":"40"}})"},
      {.name = "a fractional delay", .body = R"({"pings":{"loc-a":1.5}})"},
      {.name = "a delay past 32 bits", .body = R"({"pings":{"loc-a":4294967296}})"},
      {.name = "good pings beside a bad row", .body = R"({"pings":{"loc-a":7},"connections":[{"host":"a.example"}]})"},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(port(), "/control/seed", c.body).status, 400);
    EXPECT_EQ(pings(), seeded);
  }
}

}  // namespace
