// check_site through the test bridge: the door stands a loopback HTTPS server in for a site's
// name, and the program resolves, probes and judges it for real.
#include <gtest/gtest.h>

#include <string>

#include "bridge/http_client.hpp"
#include "bridge/suite_bridge.hpp"
#include "core/base/json/json.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace {

using bridge_test::post;

// One bridge and one HTTPS server are shared by the suite, so requests recorded by the server add
// up across its tests.
class BridgeSiteCheck : public bridge_test::SuiteBridge<false> {
 protected:
  static void SetUpTestSuite() {
    site_dir_ = new test_support::TempDir();
    // The server comes before the door, which needs its port and its CA file.
    site_ = new test_support::HttpsServer(site_dir_->path(), {"site.example"});
    // A 403 instead of a 200 lets the test show that a site which refuses the page still counts as
    // reached.
    site_->route("/", test_support::Route("hello", 403));
    bridge::Door door;
    door.endpoints = {{"site.example:443", site_->port()}};
    door.ca_file = site_->ca_file();
    start({}, false, std::move(door));
  }
  static void TearDownTestSuite() {
    // The base is torn down first, while the server its door points to still exists; the folder
    // goes last because the server was given its path.
    SuiteBridge::TearDownTestSuite();
    delete site_;
    delete site_dir_;
  }

  static bridge_test::Reply check(std::string input) {
    json::Value request = json::Value::object();
    // Built as a JSON value so that any input is escaped properly.
    request["cmd"] = "check_site";
    request["args"] = {{"input", std::move(input)}};
    return post(bridge_->port(), "/invoke", request.dump());
  }

  static inline test_support::TempDir* site_dir_ = nullptr;
  static inline test_support::HttpsServer* site_ = nullptr;
};

TEST_F(BridgeSiteCheck, ASiteTheDoorServesAnswersDirectlyWhileDisconnected) {
  // The mixed case and the path are deliberate: the report gives the host in lower case, and the
  // probe asks for / and not for /page.
  const auto reply = check("https://Site.Example/page");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value answer = json::Value::parse(reply.body);
  EXPECT_EQ(answer["host"], "site.example");
  // The door answers loopback, which a public name's lookup should never give.
  EXPECT_EQ(answer["dns"],
            json::Value::parse(R"({"ips":["127.0.0.1"],"error":null,"suspicion":"stub","viaTunnel":false})"));
  EXPECT_EQ(answer["direct"]["outcome"], "ok");
  EXPECT_EQ(answer["direct"]["status"], 403);
  EXPECT_EQ(answer["vpn"], json::Value::parse(R"({"outcome":"not_connected","status":null,"ms":null,"error":null})"));
  // No subscription, no location to explain for.
  EXPECT_EQ(answer["ruleError"], "no_nodes");
  EXPECT_EQ(answer["verdict"], "direct_ok_not_connected");
  EXPECT_TRUE(answer["action"].is_null());
  ASSERT_EQ(site_->requests().size(), 1u);
  EXPECT_EQ(site_->requests()[0].target, "/");
}

TEST_F(BridgeSiteCheck, ANameTheDoorDoesNotServeIsNotFound) {
  const auto reply = check("elsewhere.example");
  // A name that cannot be resolved is a finding within the report, so the invoke itself still
  // succeeds.
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value answer = json::Value::parse(reply.body);
  EXPECT_EQ(answer["dns"]["error"], "not_found");
  EXPECT_EQ(answer["direct"], json::Value::parse(R"({"outcome":"failed","status":null,"ms":null,"error":"dns"})"));
  EXPECT_EQ(answer["verdict"], "direct_failed_not_connected");
}

TEST_F(BridgeSiteCheck, InputNamingNoSiteIsRefused) {
  // The host is one the door serves, so only the scheme can be the reason for the refusal.
  const auto reply = check("ftp://site.example");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(json::Value::parse(reply.body), json::Value::parse(R"({"code":"site_invalid","message":""})"));
}

}  // namespace
