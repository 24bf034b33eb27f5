// The real diagnose_speed through the test bridge while disconnected: its internet targets, direct
// DNS server and download hosts sent by the bridge's door to loopback servers of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/http_client.hpp"
#include "bridge/suite_bridge.hpp"
#include "core/base/json/json.hpp"
#include "desktop/measurements/download_sampler.hpp"
#include "desktop/measurements/speedtest.hpp"
#include "desktop/model/settings.hpp"
#include "support/dns_server.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace {

using bridge_test::post;

// "https://host/path" → {"host", "/path"}
std::pair<std::string, std::string> host_and_path(const std::string& url) {
  const std::string rest = url.substr(std::string("https://").size());
  const auto slash = rest.find('/');
  return {rest.substr(0, slash), rest.substr(slash)};
}

std::vector<std::string> download_hosts() {
  std::vector<std::string> hosts;
  for (const std::string& url : measurements::download_sources()) hosts.push_back(host_and_path(url).first);
  return hosts;
}

// One HTTPS server for the internet targets and the download hosts, one DNS server for the direct
// resolver; the first download source serves a short body, so its streams finish and start again.
struct SpeedStandIns {
  test_support::TempDir dir;
  test_support::HttpsServer https{dir.path(), download_hosts()};
  test_support::ScriptedDnsServer dns;

  SpeedStandIns() {
    https.route(host_and_path(measurements::download_sources().front()).second,
                test_support::Route(std::string(64 * 1024, 'x')));
    dns.answer(std::string(measurements::kTestDomain), 1, test_support::DnsAnswer::of({"127.0.0.1"}));
  }
  bridge::Door door() const {
    bridge::Door door;
    for (const measurements::InternetTarget& target : measurements::SpeedEndpoints{}.internet)
      door.endpoints[target.host + ":" + std::to_string(target.port)] = https.port();
    for (const std::string& host : download_hosts()) door.endpoints[host + ":443"] = https.port();
    door.endpoints[settings_direct_dns() + ":53"] = dns.port();
    door.ca_file = https.ca_file();
    return door;
  }
  static std::string settings_direct_dns() { return settings::default_settings().dns.direct; }
};

class BridgeSpeedDiagnosis : public bridge_test::SuiteBridge<false> {
 protected:
  static void SetUpTestSuite() {
    servers_ = new SpeedStandIns();
    start({}, false, servers_->door());
  }
  static void TearDownTestSuite() {
    SuiteBridge::TearDownTestSuite();
    delete servers_;
  }

  static inline SpeedStandIns* servers_ = nullptr;
};

TEST_F(BridgeSpeedDiagnosis, DisconnectedItMeasuresTheStandInsAndReportsSevenSteps) {
  bridge_test::EventStream events(bridge_->port());
  const auto reply = post(bridge_->port(), "/invoke", R"({"cmd":"diagnose_speed","args":{}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = json::Value::parse(reply.body);
  const json::Value& m = answer["measurements"];
  EXPECT_EQ(m["connected"], false);
  EXPECT_EQ(m["tun"], false);
  EXPECT_TRUE(m["tunnel"].is_null());
  EXPECT_TRUE(m["downloadVpn"].is_null());
  // Without locations there is no target.
  EXPECT_TRUE(m["nodeName"].is_null());
  EXPECT_TRUE(m["server"].is_null());
  // The gateway lies off the machine: its echoes are never sent, so none comes back.
  if (!m["local"].is_null()) EXPECT_EQ(m["local"]["received"], 0);

  // Both internet targets connected to the stand-in, the name through the door's lookup.
  const auto internet = measurements::SpeedEndpoints{}.internet;
  ASSERT_EQ(m["internet"].size(), internet.size()) << reply.body;
  for (std::size_t i = 0; i < internet.size(); ++i) {
    SCOPED_TRACE(internet[i].host);
    EXPECT_EQ(m["internet"][i]["host"], internet[i].host);
    EXPECT_EQ(m["internet"][i]["stats"]["sent"], 5);
    EXPECT_EQ(m["internet"][i]["stats"]["received"], 5);
  }
  EXPECT_EQ(m["dnsDirect"]["server"], SpeedStandIns::settings_direct_dns());
  // The stand-in was asked. Its answer counts within the query's two seconds of real time, which a
  // busy machine may spend before the answer is read: then the step is a time-out, nothing else.
  EXPECT_FALSE(servers_->dns.questions().empty());
  if (!m["dnsDirect"]["ms"].is_number()) EXPECT_EQ(m["dnsDirect"]["error"], "timeout") << reply.body;
  EXPECT_EQ(m["dnsSystem"]["server"], "system");
  EXPECT_TRUE(m["dnsSystem"]["ms"].is_number()) << reply.body;
  // The direct download came from the first source's stand-in.
  EXPECT_EQ(m["downloadDirect"]["host"], download_hosts().front()) << reply.body;
  EXPECT_GT(m["downloadDirect"]["bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(m["downloadDirect"]["error"].is_null());

  EXPECT_TRUE(answer["verdict"]["primary"].is_string()) << reply.body;
  EXPECT_TRUE(answer["durationMs"].is_number());

  // Seven steps in the run's order of ends, the downloads last.
  std::vector<std::string> steps;
  events.until([&](const std::string& event, const std::string& payload) {
    if (event != "speed-diag-progress") return false;
    const auto progress = json::Value::parse(payload);
    SCOPED_TRACE(payload);
    EXPECT_EQ(progress["done"], steps.size() + 1);
    EXPECT_EQ(progress["total"], 7);
    steps.push_back(progress["step"].get<std::string>());
    return steps.size() == 7;
  });
  EXPECT_EQ(steps[5], "download_direct");
  EXPECT_EQ(steps[6], "download_vpn");
  std::sort(steps.begin(), steps.end() - 2);
  EXPECT_EQ(steps, (std::vector<std::string>{"dns", "internet", "local", "server", "tunnel", "download_direct",
                                             "download_vpn"}));
}

}  // namespace
