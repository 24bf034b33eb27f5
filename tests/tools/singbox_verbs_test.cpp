// q58-core tun: the TUN front document from options in their pipe form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/run_tool.hpp"

namespace {

TEST(ToolVerbs, Tun) {
  // Split is off and the app, path and address lists are empty, so the three rules counted below
  // are the ones present without any of them.
  const ToolRun run = run_tool("tun", R"({"socksPort":10808,"dnsPort":10853,"interfaceName":"q58","mtu":1500,
      "split":"off","apps":[],"corePaths":[],"bypassIps":[],"logLevel":"warn","ipv6":false,
      "clashApi":{"port":9090,"secret":"0123456789abcdef0123456789abcde"}})");
  ASSERT_EQ(run.status, 0);
  const auto doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc.at("route").at("rules").size(), 3u);
  EXPECT_EQ(doc.at("route").at("final"), "proxy");
  EXPECT_FALSE(doc.contains("experimental"));  // a 31-digit secret leaves the controller out
  // Checked on the raw text, since the parser skips white space after the document. Empty output
  // cannot reach back(): parse would have thrown first.
  EXPECT_EQ(run.out.back(), '\n');
}

TEST(ToolVerbs, TunRefusesUnreadableOptions) {
  // Missing options are not filled with defaults here; a record with only a port is refused with a
  // non-zero exit.
  EXPECT_NE(run_tool("tun", R"({"socksPort":1})").status, 0);
  EXPECT_NE(run_tool("tun", R"({"socksPort":1,"split":"sometimes"})").status, 0);
}

}  // namespace

namespace {

// Used for the accepted and the refused node alike, so only the node decides the outcome. In the
// raw string the two backslashes stay as typed, and JSON reads them as one. The line breaks
// between keys are plain JSON white space.
const char* kSingboxOptions = R"({"listen":"127.0.0.1","socksPort":2080,"httpPort":2081,"probePort":2082,"tun":null,
    "route":{"mode":"global"},"remoteDns":"1.1.1.1","directDns":"8.8.8.8","ipMode":"ipv4","clashApiPort":9090,
    "clashSecret":"","rulesDir":"C:\\rules","logLevel":"none","inboundAuth":null,"probeAuth":null,"fragment":null})";

TEST(ToolVerbs, Singbox) {
  // The first piece is wrapped in std::string because two character pointers cannot be added.
  const ToolRun run =
      run_tool("singbox", std::string(R"({"node":{"address":"vpn.example","outbound":{"protocol":"trojan",
          "settings":{"address":"vpn.example","port":443,"password":"p"}}},"options":)") +
                              kSingboxOptions + "}");
  ASSERT_EQ(run.status, 0);
  const auto doc = nlohmann::json::parse(run.out);
  // The whole log object is compared: level "none" must become "disabled" alone, with no level
  // beside it.
  EXPECT_EQ(doc.at("log"), nlohmann::json::parse(R"({"disabled":true})"));
  EXPECT_EQ(doc.at("outbounds").at(0).at("type"), "trojan");
  EXPECT_FALSE(doc.contains("experimental"));  // an empty secret leaves the controller out

  // An outbound this engine does not run is a refusal with exit status 0, unlike the unreadable
  // input in the next test.
  const ToolRun refused = run_tool(
      "singbox", std::string(R"({"node":{"outbound":{"protocol":"wireguard"}},"options":)") + kSingboxOptions + "}");
  ASSERT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, "{\"refusal\":{\"message\":\"WireGuard поднимает только Xray\"}}\n");
}

TEST(ToolVerbs, SingboxRefusesUnreadableInput) {
  // Three depths of unreadable input: no options at all, a number where the extra outbounds
  // belong, and a document that is not an object.
  EXPECT_NE(run_tool("singbox", R"({"node":{}})").status, 0);
  EXPECT_NE(run_tool("singbox", R"({"node":{"extraOutbounds":5},"options":{}})").status, 0);
  EXPECT_NE(run_tool("singbox", "[]").status, 0);
}

}  // namespace
