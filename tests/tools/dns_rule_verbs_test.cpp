// The dns and rule verbs of q58-core, run as a process.
#include <gtest/gtest.h>

#include "tools/run_tool.hpp"

namespace {

TEST(ToolVerbs, Dns) {
  EXPECT_EQ(run_tool("dns", "HTTPS+LOCAL://1.1.1.1/Dns-Query\n"),
            "{\"server\":{\"kind\":\"doh\",\"host\":\"1.1.1.1\",\"port\":443,\"path\":\"/Dns-Query\"}}\n");
  EXPECT_EQ(run_tool("dns", "TLS://1.1.1.1"), "{\"error\":\"dns_dot_unsupported\"}\n");
}

TEST(ToolVerbs, Rule) {
  EXPECT_EQ(run_tool("rule", "*.Example.com.\n"), "{\"domain\":\"domain:example.com\"}\n");
  EXPECT_EQ(run_tool("rule", "2001:DB8::/32"), "{\"ip\":\"2001:DB8::/32\"}\n");
  EXPECT_EQ(run_tool("rule", "10.0.0.1:80"), "{\"invalid\":true}\n");
}

}  // namespace
