// q58-core mihomo: the configuration text exactly as the library renders it, refusals as answers.
#include <gtest/gtest.h>

#include "core/engines/mihomo/mihomo.hpp"
#include "tools/run_tool.hpp"

namespace {

// Used for the tool's input and for the node built in the test, so a difference between the two
// texts cannot come from the outbound.
constexpr std::string_view kOutbound =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"ws","security":"tls"}})";

TEST(MihomoTool, WritesTheRenderedText) {
  // Only the route, the secret and the games port are given. The other options must come from the
  // tool's own defaults.
  const std::string input = R"({"node":{"address":"a.example","outbound":)" + std::string(kOutbound) +
                            R"(},"options":{"route":{"mode":"smart","customProxy":["domain:example.org"]},)"
                            R"("clashSecret":"0123456789abcdef0123456789abcdef","gamesPort":10870}})";
  const ToolRun run = run_tool("mihomo", input);
  ASSERT_EQ(run.status, 0);
  Node node;
  node.address = "a.example";
  node.outbound = json::Value::parse(kOutbound);
  // Apart from the values repeated from the input, these are the defaults the tool is expected to
  // fill in, such as ports 10808 to 10810 and the two DNS servers. A default changed in the tool
  // has to be changed here too.
  mihomo::MihomoOptions o{.listen = "127.0.0.1",
                          .socksPort = 10808,
                          .httpPort = 10809,
                          .probePort = 10810,
                          .gamesPort = 10870,
                          .clashApiPort = 9090,
                          .clashSecret = "0123456789abcdef0123456789abcdef",
                          .logLevel = "warning",
                          .route = {.mode = options::RoutingMode::smart, .customProxy = {"domain:example.org"}},
                          .remoteDns = *dns::parse_dns_server("https://1.1.1.1/dns-query"),
                          .directDns = *dns::parse_dns_server("77.88.8.8")};
  // Both sides use the same renderer, so this catches mistakes in reading the options and printing
  // the text, not in the rendering itself. The next check therefore looks for a piece of literal
  // text: the node's own host must have a name server policy.
  EXPECT_EQ(run.out, mihomo::render_mihomo_config_text(*mihomo::build_mihomo_config(node, o)));
  EXPECT_NE(run.out.find(R"("nameserver-policy":{"a.example":)"), std::string::npos);
  // byte-identical from run to run
  EXPECT_EQ(run_tool("mihomo", input).out, run.out);
}

TEST(MihomoTool, RefusalsAndBadInput) {
  // No options are given, so the defaults apply and the missing TLS is what gets refused.
  const ToolRun refused = run_tool(
      "mihomo", R"({"node":{"outbound":{"protocol":"trojan","settings":{"address":"a","port":1,"password":"p"}}}})");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, R"({"refusal":{"message":"Trojan без TLS в Mihomo не поддерживается"}})"
                         "\n");
  // Unreadable input, unlike a refusal, ends with a non-zero exit: cut-off JSON, a DNS address the
  // direct server does not take, a negative port, an unknown mode and a number where a list
  // belongs.
  for (const char* bad : {"{", R"({"options":{"directDns":"tls://1.1.1.1"}})", R"({"options":{"clashApiPort":-1}})",
                          R"({"options":{"route":{"mode":"fast"}}})", R"({"node":{"balancer":{"outbounds":1}}})"}) {
    SCOPED_TRACE(bad);
    // The status is what pclose returns, not a plain exit code, so it is only compared with zero.
    EXPECT_NE(run_tool("mihomo", bad).status, 0);
  }
}

}  // namespace
