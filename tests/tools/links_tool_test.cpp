// q58-core link, links and wireguard: one JSON document per answer, refusals included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/run_tool.hpp"

namespace {

// The flag at the start of the percent-encoded fragment does not stay in the name: it comes back
// as the country "de", and the space after it is trimmed, leaving "Berlin".
TEST(LinksTool, LinkAnswersNodeOrRefusal) {
  const ToolRun node = run_tool("link", "trojan://pw@h.example:443#%F0%9F%87%A9%F0%9F%87%AA%20Berlin\n");
  ASSERT_EQ(node.status, 0);
  EXPECT_TRUE(node.out.starts_with(R"({"id":")")) << node.out;  // fields in record order
  // Field order had to be checked on the raw text above, because nlohmann::json keeps object keys
  // sorted and a parsed document no longer shows it.
  const auto n = nlohmann::json::parse(node.out);
  EXPECT_EQ(n["name"], "Berlin");
  EXPECT_EQ(n["country"], "de");
  // The link carries no server name of its own, so the TLS name falls back to the link's host.
  EXPECT_EQ(n["outbound"]["streamSettings"]["tlsSettings"]["serverName"], "h.example");

  // A refusal is an answer, so the exit status stays 0. The refusal's name keeps scheme, host and
  // port but drops the user id "u".
  const ToolRun refused = run_tool("link", "vless://u@203.0.113.5:443");
  ASSERT_EQ(refused.status, 0);
  EXPECT_EQ(nlohmann::json::parse(refused.out),
            nlohmann::json::parse(R"({"refusal":{"name":"vless://203.0.113.5:443","message":)"
                                  R"("VLESS без TLS к публичному адресу: тип защиты none в Xray 26 не поддерживается",)"
                                  R"("code":"unsupported_option"}})"));
}

TEST(LinksTool, LinksAnswersOneLinePerLink) {
  const ToolRun r = run_tool("links", "# list\r\nvless://u@10.0.0.5:443\r\n\r\nHTTPS://host.example/p\r\n");
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::vector<nlohmann::json> docs;
  // Every output line must be a whole JSON document; a blank or wrapped line would make parse
  // throw and fail the test.
  for (std::string line; std::getline(lines, line);) docs.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["outbound"]["streamSettings"], (nlohmann::json{{"network", "raw"}, {"security", "none"}}));
  EXPECT_EQ(docs[1]["refusal"]["name"], "host.example");
  EXPECT_EQ(docs[1]["refusal"]["code"], "subscription_link");
}

TEST(LinksTool, WireguardAnswersNodesAndSkipped) {
  std::ifstream conf(test_support::fixtures_dir() + "/wireguard/two-peers.conf");
  std::stringstream text;
  text << conf.rdbuf();
  const auto ok = nlohmann::json::parse(run_tool("wireguard", text.str()).out);
  ASSERT_EQ(ok["nodes"].size(), 1u);
  EXPECT_EQ(ok["nodes"][0]["address"], "2001:db8::1");
  EXPECT_TRUE(ok["skipped"].empty());

  // A configuration that cannot be used keeps the answer's shape: "nodes" is empty and the reason
  // moves to "skipped", with no separate refusal document.
  const auto bad = nlohmann::json::parse(run_tool("wireguard", "[Interface]\nJc = 4\n").out);
  EXPECT_TRUE(bad["nodes"].empty());
  EXPECT_EQ(bad["skipped"][0]["code"], "amnezia");
}

}  // namespace
