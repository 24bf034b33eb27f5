// q58-core tester: the document exactly as the library builds it.
#include <gtest/gtest.h>

#include "core/engines/xray/tester.hpp"
#include "tools/run_tool.hpp"

namespace {

// Compares the output of the `tester` command with a document built directly by
// `build_test_config` from the same outbound, DNS server and credentials. Malformed requests must
// end with a nonzero status.
TEST(TesterTool, NodesPortsDnsAndAuth) {
  const std::string outbound =
      R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"security":"tls"}})";
  const ToolRun run =
      run_tool("tester", R"({"nodes":[{"outbound":)" + outbound + R"(},{"outbound":)" + outbound +
                             R"(}],"ports":[31000],"dns":"tcp://8.8.8.8","auth":{"user":"a","pass":"b"}})");
  ASSERT_EQ(run.status, 0);
  Node n;
  n.outbound = json::Value::parse(outbound);
  // Only one port is given for two nodes: the first takes 31000, the second falls back to 20001.
  // Both entries point at `n`.
  const json::Value doc =
      tester::build_test_config({{&n, 31000}, {&n, 20001}}, *dns::parse_dns_server("tcp://8.8.8.8"), {"a", "b"}, {});
  EXPECT_EQ(run.out, json::write_compact(doc) + "\n");

  EXPECT_NE(run_tool("tester", R"({"nodes":{}})").status, 0);
  EXPECT_NE(run_tool("tester", R"({"nodes":[],"dns":"nonsense dns"})").status, 0);
}

}  // namespace
