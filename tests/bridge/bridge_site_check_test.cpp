// check_site through the test bridge: the door stands a loopback HTTPS server in for a site's
// name, and the program resolves, probes and judges it for real.
#include <gtest/gtest.h>

#include <string>

#include "bridge/http_client.hpp"
#include "core/base/json/json.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace {

using bridge_test::post;

class BridgeSiteCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    site_ = new test_support::HttpsServer(dir_->path(), {"site.example"});
    site_->route("/", test_support::Route("hello", 403));
    bridge::Door door;
    door.endpoints = {{"site.example:443", site_->port()}};
    door.ca_file = site_->ca_file();
    auto started = bridge::Bridge::start({.data_dir = dir_->path() / "data",
                                          .cores_dir = dir_->path() / "cores",
                                          .platform_root = dir_->path() / "platform",
                                          .ui_root = std::nullopt,
                                          .port = 0,
                                          .provider = false,
                                          .machine = {},
                                          .door = door});
    ASSERT_TRUE(started) << started.error();
    bridge_ = started->release();
  }
  static void TearDownTestSuite() {
    delete bridge_;
    delete site_;
    delete dir_;
  }

  static bridge_test::Reply check(std::string input) {
    json::Value request = json::Value::object();
    request["cmd"] = "check_site";
    request["args"] = {{"input", std::move(input)}};
    return post(bridge_->port(), "/invoke", request.dump());
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline test_support::HttpsServer* site_ = nullptr;
  static inline bridge::Bridge* bridge_ = nullptr;
};

TEST_F(BridgeSiteCheck, ASiteTheDoorServesAnswersDirectlyWhileDisconnected) {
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
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value answer = json::Value::parse(reply.body);
  EXPECT_EQ(answer["dns"]["error"], "not_found");
  EXPECT_EQ(answer["direct"], json::Value::parse(R"({"outcome":"failed","status":null,"ms":null,"error":"dns"})"));
  EXPECT_EQ(answer["verdict"], "direct_failed_not_connected");
}

TEST_F(BridgeSiteCheck, InputNamingNoSiteIsRefused) {
  const auto reply = check("ftp://site.example");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(json::Value::parse(reply.body), json::Value::parse(R"({"code":"site_invalid","message":""})"));
}

}  // namespace
