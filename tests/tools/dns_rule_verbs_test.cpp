// The dns and rule verbs of q58-core, run as a process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string run_tool(const std::string& verb, const std::string& input) {
  const auto path = std::filesystem::temp_directory_path() / ("q58-verb-" + std::to_string(::getpid()) + ".in");
  std::ofstream(path) << input;
  const std::string command = std::string(Q58_CORE_TOOL) + " " + verb + " < " + path.string();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0);
  }
  std::filesystem::remove(path);
  return out;
}

TEST(ToolVerbs, Dns) {
  EXPECT_EQ(run_tool("dns", "HTTPS+LOCAL://1.1.1.1/Dns-Query\n"),
            "{\"server\":{\"host\":\"1.1.1.1\",\"kind\":\"doh\",\"path\":\"/Dns-Query\",\"port\":443}}\n");
  EXPECT_EQ(run_tool("dns", "TLS://1.1.1.1"), "{\"error\":\"dns_dot_unsupported\"}\n");
}

TEST(ToolVerbs, Rule) {
  EXPECT_EQ(run_tool("rule", "*.Example.com.\n"), "{\"domain\":\"domain:example.com\"}\n");
  EXPECT_EQ(run_tool("rule", "2001:DB8::/32"), "{\"ip\":\"2001:DB8::/32\"}\n");
  EXPECT_EQ(run_tool("rule", "10.0.0.1:80"), "{\"invalid\":true}\n");
}

}  // namespace
