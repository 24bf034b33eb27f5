// Every row of the command table called through the test bridge's real dispatcher with arguments
// its types allow; each answer, value or rejection, must be of its type in the program's contract,
// and so must every event the run makes the program send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge/http_client.hpp"
#include "bridge/suite_bridge.hpp"
#include "core/base/json/json.hpp"
#include "desktop/commands/command_contract.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/measurements/download_sampler.hpp"
#include "desktop/measurements/speedtest.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/state/events.hpp"
#include "support/dns_server.hpp"
#include "support/env_var.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/used_port.hpp"

namespace {

using bridge_test::post;

// The speed diagnosis's download hosts.
std::vector<std::string> download_hosts() {
  std::vector<std::string> hosts;
  for (const std::string& url : measurements::download_sources()) {
    const std::string rest = url.substr(std::string("https://").size());
    hosts.push_back(rest.substr(0, rest.find('/')));
  }
  return hosts;
}

std::vector<std::string> https_names() {
  std::vector<std::string> names = {"cdn1.q58vpn.com", "cdn2.q58vpn.net"};
  for (std::string& host : download_hosts()) names.push_back(std::move(host));
  return names;
}

// What the program's own checks ask of public servers, on loopback: the update hosts answer the
// clock's HEAD with a date, the first direct DNS preset answers its query, and the presets over
// HTTPS meet a server that knows no DNS path (so they fail without leaving the machine). The speed
// diagnosis's internet targets connect to that server, and its download hosts find nothing there.
struct PublicStandIns {
  test_support::TempDir dir;
  test_support::HttpsServer https{dir.path(), https_names()};
  test_support::ScriptedDnsServer dns;

  PublicStandIns() {
    for (const char* channel : {"cdn1", "cdn2"})
      https.route(std::string("/app/resource/q58/update/") + channel + "/latest.json",
                  test_support::Route("{}").header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  }
  bridge::Door door() const {
    bridge::Door door;
    for (const char* endpoint :
         {"cdn1.q58vpn.com:443", "cdn2.q58vpn.net:443", "77.88.8.8:443", "1.1.1.1:443", "8.8.8.8:443"})
      door.endpoints[endpoint] = https.port();
    for (const measurements::InternetTarget& target : measurements::SpeedEndpoints{}.internet)
      door.endpoints[target.host + ":" + std::to_string(target.port)] = https.port();
    for (const std::string& host : download_hosts()) door.endpoints[host + ":443"] = https.port();
    door.endpoints["77.88.8.8:53"] = dns.port();
    door.ca_file = https.ca_file();
    return door;
  }
};

// With the loopback provider, so that the subscription rows answer values too, the engines'
// stand-in, so that connecting does, and the public servers' stand-ins.
class BridgeContract : public bridge_test::SuiteBridge<true> {
 protected:
  static void SetUpTestSuite() {
    servers_ = new PublicStandIns();
    start(platform::MachineOptions{}, true, servers_->door());
  }
  static void TearDownTestSuite() {
    SuiteBridge::TearDownTestSuite();
    delete servers_;
    servers_ = nullptr;
  }
  static inline PublicStandIns* servers_ = nullptr;
  static const contract::Contract& program() {
    static const contract::Contract c = commands::program_contract();
    return c;
  }
};

// The value a test sends for an argument of `type` unless the row names its own.
json::Value sample_argument(const std::string& type) {
  if (type == "string") return "x";
  if (type == "string | null" || type == "number | null") return nullptr;
  if (type == "boolean") return false;
  if (type == "number") return 1;
  if (type == "string[]") return json::Value::array({"x"});
  if (type == "number[]") return json::Value::array();
  if (type == "Settings") {
    // System-proxy mode on ports of the test's own: the connect row then connects.
    settings::Settings settings = settings::default_settings();
    settings.mode = settings::ConnectionMode::system_proxy;
    settings.socksPort = test_support::quiet_port();
    settings.httpPort = test_support::quiet_port();
    std::string text;
    settings::write_settings_json(settings, text);
    return json::Value::parse(text);
  }
  ADD_FAILURE() << "no sample for an argument of type " << type;
  return nullptr;
}

// Arguments the types allow, chosen so that nothing leaves the machine: loopback addresses only,
// no process ended, no DNS query sent (test_dns without `direct` answers at once), a report name
// that is written. The provider's locations carry documentation addresses, which nothing here
// contacts: the bridge wires no pinger.
const std::map<std::string, json::Value>& chosen_arguments() {
  static const std::map<std::string, json::Value> chosen = {
      {"import_local_configs",
       // WireGuard: with a subscription of the catalogue, the only kind imported
       {{"text",
         "wireguard://AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8@127.0.0.1:51820/"
         "?Public_Key=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8&address=10.8.0.2/32#Loopback"},
        {"fileName", nullptr}}},
      {"select_node", {{"id", "missing"}}},
      // {"Name":"Home"}: a dry run, nothing stored
      {"happ_routing_preview", {{"text", "happ://routing/add/eyJOYW1lIjoiSG9tZSJ9"}}},
      {"toggle_favorite", {{"id", "fav"}}},
      {"open_external", {{"url", "https://example.com"}}},
      {"test_dns", {{"address", "127.0.0.1"}, {"direct", false}}},
      {"validate_rules", {{"entries", json::Value::array({"domain:example.com", "no such rule:"})}}},
      {"resolve_conflicts", {{"kill", json::Value::array()}, {"disableProxy", false}}},
      {"set_system_bars", {{"color", "#123456"}, {"light", true}}},
      {"play_sound", {{"kind", "success"}}},
      {"phone_step_location", {{"step", -1}}},
      {"save_support_report", {{"name", "report.zip"}}},
  };
  return chosen;
}

// Rows that end or restart the program run last, so that every other row meets a running one.
bool ends_the_program(std::string_view name) {
  return name == "quit_app" || name == "restart_app" || name == "relaunch_as_admin";
}

TEST_F(BridgeContract, EveryCommandAnswersOfItsType) {
  // The support report goes into this user's Downloads.
  test_support::TempDir home;
  test_support::EnvVar set_home{"HOME", home.path().string()};
  test_support::EnvVar no_config{"XDG_CONFIG_HOME", std::nullopt};

  // Rows for the connections screen, so its answers are not only empty lists.
  const auto seeded = post(port(), "/control/seed",
                           R"({"connections":[{"host":"example.com","port":443,"process":"app.exe","route":"direct",)"
                           R"("count":2,"lastSeen":1000,"upload":10,"download":20},)"
                           R"({"host":"example.org","port":80,"lastSeen":900}],)"
                           R"("traffic":[{"at":1000,"up":1,"down":2,"directUp":3,"directDown":4}]})");
  ASSERT_EQ(seeded.status, 200) << seeded.body;

  bridge_test::EventStream events(port());

  std::vector<const contract::Command*> order;
  for (const contract::Command& c : program().commands)
    if (!ends_the_program(c.name)) order.push_back(&c);
  for (const contract::Command& c : program().commands)
    if (ends_the_program(c.name)) order.push_back(&c);

  std::vector<std::string> values, rejections;
  std::string imported_id, key_id, report_path, picked;
  for (const contract::Command* c : order) {
    SCOPED_TRACE(c->name);
    json::Value args = json::Value::object();
    if (const auto chosen = chosen_arguments().find(c->name); chosen != chosen_arguments().end())
      args = chosen->second;
    else
      for (const contract::Member& m : c->args) args[m.name] = sample_argument(m.type);
    // The provider's link, the key it became and the configuration the import added, so that the
    // rows acting on them answer values.
    if (c->name == "set_subscription") args["url"] = *bridge_->provider_url();
    if ((c->name == "switch_subscription" || c->name == "rename_subscription") && !key_id.empty()) args["id"] = key_id;
    if ((c->name == "rename_local_config" || c->name == "delete_local_config") && !imported_id.empty())
      args["id"] = imported_id;
    // The chosen arguments too are of the row's types.
    for (const contract::Member& m : c->args) {
      ASSERT_TRUE(args.contains(m.name) || m.optional) << m.name;
      if (!args.contains(m.name)) continue;
      const auto fits = contract::check(args[m.name], m.type, program(), m.name);
      ASSERT_TRUE(fits) << fits.error();
    }

    json::Writer call;
    call.value(json::Value{{"cmd", c->name}, {"args", args}});
    const auto reply = post(port(), "/invoke", call.take());
    const auto body = json::Value::parse(reply.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << reply.body;
    if (reply.status == 200) {
      const auto fits = contract::check(body, c->answer, program(), "answer");
      EXPECT_TRUE(fits) << fits.error() << "\n" << reply.body;
      values.push_back(c->name);
      if (c->name == "import_local_configs" && fits && !body["configs"].empty())
        imported_id = body["configs"][0]["id"].get<std::string>();
      if (c->name == "subscriptions" && fits && !body.empty()) key_id = body[0]["id"].get<std::string>();
      if (c->name == "save_support_report" && fits) report_path = body.get<std::string>();
      if (c->name == "pick_direct_dns" && fits) picked = body.get<std::string>();
    } else {
      // A refusal of the arguments is a text: these arguments are of the row's types, so every
      // rejection here is the command's own error.
      EXPECT_EQ(reply.status, 422) << reply.body;
      const auto fits = contract::check(body, "CommandError", program(), "rejection");
      EXPECT_TRUE(fits) << fits.error() << "\n" << reply.body;
      rejections.push_back(c->name);
    }
  }
  EXPECT_EQ(values.size() + rejections.size(), commands::command_table().size());
  // The checks, the report and the DNS pick met the loopback stand-ins: the report lies in the
  // user's Downloads, and the pick stored the preset the test's DNS server answered for.
  EXPECT_EQ(report_path, (home.path() / "Downloads" / "report.zip").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(report_path)) << report_path;
  EXPECT_EQ(picked, "77.88.8.8");
  EXPECT_FALSE(servers_->dns.questions().empty());
  // Without a service, an updater or the bodies not yet built, 20 rows answer their error; the
  // rest answer a value, connect and disconnect through the engines' stand-in among them. Both
  // kinds must stay: a run where every row rejected would check no answer type at all.
  EXPECT_GE(values.size(), 55u) << testing::PrintToString(rejections);
  for (const char* row : {"connect", "disconnect"})
    EXPECT_NE(std::find(values.begin(), values.end(), row), values.end()) << row;

  // Every event sent during the run is of its payload type; the test door's event closes the run.
  ASSERT_EQ(post(port(), "/emit", R"({"event":"deep-link-import","payload":"end-of-run"})").status, 200);
  std::set<std::string> seen;
  events.until([&](const std::string& event, const std::string& payload) {
    SCOPED_TRACE(event + " " + payload);
    const auto type = std::find_if(program().events.begin(), program().events.end(),
                                   [&](const contract::Event& e) { return e.name == event; });
    if (type == program().events.end()) {
      ADD_FAILURE() << "an event the contract does not name";
      return false;
    }
    const auto fits = contract::check(json::Value::parse(payload), type->payload, program(), "payload");
    EXPECT_TRUE(fits) << fits.error();
    seen.insert(event);
    return event == "deep-link-import" && payload == R"("end-of-run")";
  });
  // The run makes the program send at least these through the bridge's own handle (the emitters
  // that use the process's cell reach the process's first bridge, which may be another suite's).
  for (const char* event : {"settings", "profile", "subscriptions"}) EXPECT_TRUE(seen.contains(event)) << event;
}

TEST_F(BridgeContract, AnAnswerOfAnotherShapeFails) {
  const auto reply = post(port(), "/invoke", R"({"cmd":"get_snapshot","args":{}})");
  ASSERT_EQ(reply.status, 200);
  const auto answer = json::Value::parse(reply.body);
  ASSERT_TRUE(contract::check(answer, "Snapshot", program()));

  struct Case {
    const char* what;
    json::Value value;
  };
  std::vector<Case> cases;
  json::Value missing = answer;
  missing.erase("version");
  cases.push_back({"a member left out", missing});
  json::Value extra = answer;
  extra["unknown"] = 1;
  cases.push_back({"a member the record lacks", extra});
  json::Value wrong = answer;
  wrong["connection"]["status"] = "half";
  cases.push_back({"a name outside the enumeration", wrong});
  json::Value nested = answer;
  nested["settings"]["dns"]["custom"] = json::Value::array({1});
  cases.push_back({"a wrong element deep inside", nested});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_FALSE(contract::check(k.value, "Snapshot", program()));
  }
}

TEST_F(BridgeContract, EveryEventHasAPayloadType) {
  for (std::string_view name : events::kAll) {
    SCOPED_TRACE(name);
    const auto found = std::find_if(program().events.begin(), program().events.end(),
                                    [&](const contract::Event& e) { return e.name == name; });
    ASSERT_NE(found, program().events.end());
    EXPECT_TRUE(contract::parse_type(found->payload));
  }
}

}  // namespace
