// q58-core tun: the TUN front document from options in their pipe form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/run_tool.hpp"

namespace {

TEST(ToolVerbs, Tun) {
  const ToolRun run = run_tool("tun", R"({"socksPort":10808,"dnsPort":10853,"interfaceName":"q58","mtu":1500,
      "split":"off","apps":[],"corePaths":[],"bypassIps":[],"logLevel":"warn","ipv6":false,
      "clashApi":{"port":9090,"secret":"0123456789abcdef0123456789abcde"}})");
  ASSERT_EQ(run.status, 0);
  const auto doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc.at("route").at("rules").size(), 3u);
  EXPECT_EQ(doc.at("route").at("final"), "proxy");
  EXPECT_FALSE(doc.contains("experimental"));  // a 31-digit secret leaves the controller out
  EXPECT_EQ(run.out.back(), '\n');
}

TEST(ToolVerbs, TunRefusesUnreadableOptions) {
  EXPECT_NE(run_tool("tun", R"({"socksPort":1})").status, 0);
  EXPECT_NE(run_tool("tun", R"({"socksPort":1,"split":"sometimes"})").status, 0);
}

}  // namespace
