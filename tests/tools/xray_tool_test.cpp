// q58-core xray: the document exactly as the library builds it, refusals as answers.
#include <gtest/gtest.h>

#include "core/engines/xray/xray.hpp"
#include "core/engines/xray/xray_parts.hpp"
#include "tests/support/xray_options.hpp"
#include "tools/run_tool.hpp"

namespace {

// Checks the `xray` command against `build_xray_config`, called directly with the same node and
// options, or against chosen parts of the printed document. Two kinds of failure are kept apart: a
// node that cannot be built gives a `refusal` in the output with status 0, while a request that
// cannot be read gives a nonzero status. This outbound serves as the common node and, in the panel
// test, as the panel's own outbound too.
constexpr std::string_view kOutbound =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"ws","security":"tls"}})";

TEST(XrayTool, DefaultsAreADefaultConnection) {
  const ToolRun run = run_tool("xray", R"({"node":{"address":"a.example","outbound":)" + std::string(kOutbound) + "}}");
  ASSERT_EQ(run.status, 0);
  Node node;
  node.address = "a.example";
  node.outbound = json::Value::parse(kOutbound);
  // The request has no `options`, so the tool's own defaults must match those of the test helper,
  // byte for byte in the result.
  EXPECT_EQ(run.out, json::write_compact(*xray::build_xray_config(node, test_support::default_xray_options())) + "\n");
}

TEST(XrayTool, OptionsAndRefusals) {
  const ToolRun games = run_tool(
      "xray",
      R"({"node":{"address":"a.example","outbound":)" + std::string(kOutbound) +
          R"(},"options":{"route":{"mode":"games"},"gamesPort":10870,"dnsPort":10853,"ipMode":"dual","inboundAuth":{"user":"u","pass":"p"}}})");
  ASSERT_EQ(games.status, 0);
  const json::Value doc = json::Value::parse(games.out);
  EXPECT_EQ(doc["inbounds"].size(), 5u);
  // `dual` in the request becomes `UseIP` in the document.
  EXPECT_EQ(doc["dns"]["queryStrategy"], "UseIP");

  // The outbound is an array instead of an object: the request itself is readable, so the answer
  // is a refusal.
  const ToolRun damaged = run_tool("xray", R"({"node":{"address":"a.example","outbound":[1]}})");
  EXPECT_EQ(damaged.status, 0);
  EXPECT_TRUE(json::Value::parse(damaged.out).contains("refusal"));

  for (const char* bad : {"{", R"({"options":{"remoteDns":"tls://1.1.1.1"}})", R"({"options":{"socksPort":70000}})",
                          R"({"options":{"route":{"mode":"fast"}}})", R"({"options":{"ipMode":"v4"}})",
                          R"({"options":{"pins":["k"]}})", R"({"options":{"pins":{"k":1}}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(run_tool("xray", bad).status, 0);
  }
}

TEST(XrayTool, PinsReachTheBuild) {
  constexpr std::string_view kInsecure =
      R"({"protocol":"trojan","settings":{"servers":[{"address":"203.0.113.5","port":443}]},"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}}})";
  const std::string digest(64, 'c');
  const ToolRun run =
      run_tool("xray", R"({"node":{"address":"203.0.113.5","outbound":)" + std::string(kInsecure) +
                           R"(},"options":{"pins":{"203.0.113.5@203.0.113.5:443":")" + digest + R"("}}})");
  ASSERT_EQ(run.status, 0);
  Node node;
  node.address = "203.0.113.5";
  node.outbound = json::Value::parse(kInsecure);
  options::XrayOptions o = test_support::default_xray_options();
  o.pins = {{"203.0.113.5@203.0.113.5:443", digest}};
  EXPECT_EQ(run.out, json::write_compact(*xray::build_xray_config(node, o)) + "\n");
  // The comparison above would also hold if both builds dropped the pin, so the digest is looked
  // for as well.
  EXPECT_NE(run.out.find(digest), std::string::npos);
}

TEST(XrayTool, PanelNodesGoThroughTheMerge) {
  // One rule names the panel's own inbound and the other needs an `ext:` file, so the merge has to
  // rewrite the first and leave out the second.
  const std::string panel =
      R"({"outbounds":[)" + std::string(kOutbound) +
      R"(],"routing":{"rules":[{"inboundTag":["in-socks"],"outboundTag":"main"},{"domain":["ext:x.dat:y"],"outboundTag":"main"}]},
        "dns":null,"observatory":null,"burstObservatory":null,"sniffing":null,"inboundTags":["in-socks"],
        "inbounds":[{"tag":"in-socks","kind":"proxy"}],"target":{"kind":"outbound","tag":"main"}})";
  const ToolRun run = run_tool("xray", R"({"node":{"address":"a.example","outbound":)" + std::string(kOutbound) +
                                           R"(,"panel":)" + panel + R"(},"options":{"route":{"mode":"panel"}}})");
  ASSERT_EQ(run.status, 0);
  const json::Value rules = json::Value::parse(run.out)["routing"]["rules"];
  // The panel's `in-socks` is replaced by the program's `socks-in` and `http-in`, and the rule
  // must stand last.
  EXPECT_EQ(rules.back(), json::Value::parse(R"({"inboundTag":["socks-in","http-in"],"outboundTag":"main"})"));
  EXPECT_NE(run.out.find("g-direct"), std::string::npos);
  EXPECT_EQ(run.out.find("ext:"), std::string::npos);

  // A panel whose `outbounds` is a number is an unreadable request, not a refusal.
  EXPECT_NE(run_tool("xray", R"({"node":{"panel":{"outbounds":1}},"options":{"route":{"mode":"panel"}}})").status, 0);
}

}  // namespace
