// The ping round through the test bridge: the provider serves three locations whose servers are
// loopback listeners of the test, and ping_all pings them for real over TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "bridge/http_client.hpp"
#include "bridge/suite_bridge.hpp"
#include "core/base/json/json.hpp"
#include "desktop/net/net_sockets.hpp"
#include "desktop/state/app_state.hpp"
#include "support/eventually.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace {

using bridge_test::get;
using bridge_test::post;

class BridgePing : public bridge_test::SuiteBridge<true> {
 protected:
  static bridge_test::Reply call(std::string_view cmd, const json::Value& args = json::Value::object()) {
    json::Value request = json::Value::object();
    request["cmd"] = std::string(cmd);
    request["args"] = args;
    return post(port(), "/invoke", request.dump());
  }
};

TEST_F(BridgePing, PingAllPingsLoopbackLocationsAndStreamsTheRound) {
  std::vector<net::Socket> listeners;
  json::Value links = json::Value::array();
  for (int i = 0; i < 3; ++i) {
    // 127.0.0.1 itself reads as a placeholder server in a subscription; the rest of 127/8 is
    // loopback all the same.
    listeners.push_back(*net::bind_local_listener("127.0.0.2", 0));
    links.push_back("vless://2f1e4b9a-1c3d-4e5f-8a7b-0c1d2e3f4a5" + std::to_string(i) +
                    "@127.0.0.2:" + std::to_string(*net::local_port(listeners.back())) +
                    "?encryption=none&security=tls&type=tcp&sni=loop.q58.test#Loop" + std::to_string(i));
  }
  json::Value door = json::Value::object();
  door["links"] = links;
  ASSERT_EQ(post(port(), "/control/provider-links", door.dump()).status, 200);
  const auto url = json::Value::parse(get(port(), "/control/provider").body)["url"].get<std::string>();
  // Events reach the stream through the program's main loop, after the state has changed: the
  // stream opens before the refresh, so its round's events are taken before this test's round.
  bridge_test::EventStream events(port());
  const auto set = call("set_subscription", {{"url", url}});
  ASSERT_EQ(set.status, 200) << set.body;
  std::vector<std::string> ids;
  const json::Value answer = json::Value::parse(set.body);
  for (const auto& node : answer["nodes"]) ids.push_back(node["id"].get<std::string>());
  ASSERT_EQ(ids.size(), 3u) << set.body;
  // The refresh pings afterwards on its own; this test's round comes after it.
  auto& state = bridge_->state();
  ASSERT_TRUE(test_support::eventually(
      [&] { return state.last_ping.lock()->has_value() && state.pings_in_flight.lock()->empty(); }));
  bool refresh_pinged = false;
  events.until([&](const std::string& event, const std::string& payload) {
    refresh_pinged = refresh_pinged || event == "pings";
    return refresh_pinged && event == "pinging" && payload == "[]";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later start than that round's stamp

  const auto pinged = call("ping_all");
  ASSERT_EQ(pinged.status, 200) << pinged.body;
  const auto table = json::Value::parse(pinged.body);
  ASSERT_EQ(table.size(), 3u);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(table.contains(id));
    ASSERT_TRUE(table[id].is_number_unsigned());
    EXPECT_GE(table[id].get<std::uint32_t>(), 1u);
  }
  std::vector<std::string> order;
  events.until([&](const std::string& event, const std::string& payload) {
    if (event != "pinging" && event != "ping-history" && event != "pings") return false;
    order.push_back(event);
    return event == "pinging" && payload == "[]";
  });
  EXPECT_EQ(order, (std::vector<std::string>{"pinging", "ping-history", "pings", "pinging"}));
}

// The refresh and the local-configuration import ask the program's own round (the one the bridge
// registers as the program does): each runs one round, whose "pings" hold the location it brought.
// The refreshed location's listener answers a TCP probe; the imported WireGuard configuration goes
// to the engine first, which this bridge's empty cores folder cannot start, and then to an echo,
// which answers only where this process may open an ICMP socket.
TEST_F(BridgePing, TheRefreshAndTheLocalImportEachRunOneRound) {
  std::vector<net::Socket> listeners;
  const auto loopback_link = [&](int n, std::string_view name) {
    listeners.push_back(*net::bind_local_listener("127.0.0.2", 0));
    return "vless://7a1e4b9a-1c3d-4e5f-8a7b-0c1d2e3f4a5" + std::to_string(n) +
           "@127.0.0.2:" + std::to_string(*net::local_port(listeners.back())) +
           "?encryption=none&security=tls&type=tcp&sni=loop.q58.test#" + std::string(name);
  };
  struct Case {
    std::string_view name;
    std::function<std::string()> act;  // answers the id the round must report
    bool measured;                     // with a delay, not only null
  };
  const Case cases[] = {
      {"a refresh that pings after",
       [&] {
         json::Value door = json::Value::object();
         door["links"] = json::Value::array({loopback_link(0, "Refreshed")});
         EXPECT_EQ(post(port(), "/control/provider-links", door.dump()).status, 200);
         const auto url = json::Value::parse(get(port(), "/control/provider").body)["url"].get<std::string>();
         const auto set = call("set_subscription", {{"url", url}});
         EXPECT_EQ(set.status, 200) << set.body;
         return json::Value::parse(set.body)["nodes"][0]["id"].get<std::string>();
       },
       true},
      {"a local-configuration import",
       [&] {
         const std::string wireguard =
             "wg://AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=@127.0.0.2:51820"
             "?pbk=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=&address=10.8.0.2/32#Imported";
         const auto imported = call("import_local_configs", {{"text", wireguard}});
         EXPECT_EQ(imported.status, 200) << imported.body;
         return json::Value::parse(imported.body)["configs"][0]["id"].get<std::string>();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_test::EventStream events(port());
    const std::string id = c.act();
    std::vector<std::string> tables;
    events.until([&](const std::string& event, const std::string& payload) {
      if (event == "pings") tables.push_back(payload);
      return event == "pinging" && payload == "[]" && !tables.empty();
    });
    ASSERT_EQ(tables.size(), 1u);
    const auto table = json::Value::parse(tables.front());
    ASSERT_TRUE(table.contains(id)) << tables.front();
    if (!c.measured) continue;
    ASSERT_TRUE(table[id].is_number_unsigned()) << tables.front();
    EXPECT_GE(table[id].get<std::uint32_t>(), 1u);
  }
}

}  // namespace
