// q58-core subscription: nodes, skipped entries and notices of one body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/run_tool.hpp"

namespace {

// Feeds subscription bodies to the `subscription` command and checks how their entries are sorted
// into nodes, skipped entries and notices. The exit status stays 0 even for a body that is broken
// JSON, which is reported as a skipped entry. The last test follows a balancer configuration into
// the balancer and panel parts of a node.
TEST(SubscriptionTool, BodyToThreeLists) {
  const ToolRun run = run_tool("subscription", "trojan://pw@h.example:443#A\ntrojan://pw@0.0.0.0:443#Renew\nbad\n");
  ASSERT_EQ(run.status, 0);
  // Checked on the raw text because parsing into `nlohmann::json` sorts the keys and would lose
  // the printed order.
  EXPECT_TRUE(run.out.starts_with(R"({"nodes":[{"id":")")) << run.out;
  const auto j = nlohmann::json::parse(run.out);
  ASSERT_EQ(j["nodes"].size(), 1u);
  EXPECT_EQ(j["nodes"][0]["name"], "A");
  EXPECT_EQ(j["skipped"][0]["code"], "unknown_format");
  EXPECT_EQ(j["notices"], nlohmann::json({"Renew"}));
}

TEST(SubscriptionTool, InvalidJson) {
  const ToolRun run = run_tool("subscription", "[ garbage");
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(
      run.out,
      "{\"nodes\":[],\"skipped\":[{\"name\":\"подписка\",\"reason\":\"некорректный JSON\",\"code\":\"invalid_json\"}],"
      "\"notices\":[]}\n");
}

TEST(SubscriptionTool, BalancerAndPanel) {
  const std::string body = R"({"remarks":"B","outbounds":[
    {"tag":"m1","protocol":"trojan","settings":{"servers":[{"address":"203.0.113.1","port":443,"password":"p"}]}},
    {"tag":"m2","protocol":"trojan","settings":{"servers":[{"address":"203.0.113.2","port":443,"password":"p"}]}}],
    "inbounds":[{"tag":"dns-in","protocol":"tunnel","port":53}],
    "routing":{"balancers":[{"tag":"bal","selector":["m"]}],"rules":[{"network":"tcp,udp","balancerTag":"bal"}]}})";
  const ToolRun run = run_tool("subscription", body);
  ASSERT_EQ(run.status, 0);
  // Copies the node, as the parsed document is a temporary. `at(0)` throws on an empty list, which
  // fails the test here.
  const auto node = nlohmann::json::parse(run.out)["nodes"].at(0);
  // The selector `m` comes back with a prefix, as `b-m`.
  EXPECT_EQ(node["balancer"]["selector"], nlohmann::json({"b-m"}));
  EXPECT_EQ(node["panel"]["target"], (nlohmann::json{{"kind", "balancer"}, {"tag", "bal"}}));
  EXPECT_EQ(node["panel"]["inbounds"][0]["kind"], "dns");
}

}  // namespace
