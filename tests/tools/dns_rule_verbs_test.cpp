// q58-core dns and rule: one JSON document per answer, refusals included.
#include <gtest/gtest.h>

#include "tools/run_tool.hpp"

namespace {

// Runs a q58-core verb on the given input and compares its whole output, closing newline included;
// the exit status must be 0 even when the answer reports an error.
std::string answer(const std::string& verb, const std::string& input) {
  const ToolRun run = run_tool(verb, input);
  EXPECT_EQ(run.status, 0);
  return run.out;
}

TEST(ToolVerbs, Dns) {
  // Scheme case does not matter, port 443 is filled in, and the path keeps its capitals.
  EXPECT_EQ(answer("dns", "HTTPS+LOCAL://1.1.1.1/Dns-Query\n"),
            "{\"server\":{\"kind\":\"doh\",\"host\":\"1.1.1.1\",\"port\":443,\"path\":\"/Dns-Query\"}}\n");
  EXPECT_EQ(answer("dns", "TLS://1.1.1.1"), "{\"error\":\"dns_dot_unsupported\"}\n");
}

TEST(ToolVerbs, Rule) {
  EXPECT_EQ(answer("rule", "*.Example.com.\n"), "{\"domain\":\"domain:example.com\"}\n");
  EXPECT_EQ(answer("rule", "2001:DB8::/32"), "{\"ip\":\"2001:DB8::/32\"}\n");
  EXPECT_EQ(answer("rule", "10.0.0.1:80"), "{\"invalid\":true}\n");
}

}  // namespace
