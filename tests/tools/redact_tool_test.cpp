#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs q58-core with `input` on standard input and returns what it printed.
std::string run_tool(const std::string& verb, const std::string& input) {
  char path[] = "/tmp/q58-redact-tool-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  const std::string command = std::string(Q58_CORE_TOOL) + " " + verb + " < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0);
  std::remove(path);
  return output;
}

TEST(RedactTool, PrintsTheRedactedTextAsItIs) {
  EXPECT_EQ(run_tool("redact", "password=x y\nhttps://h.example/sub/abc123\n"),
            "password=<hidden> y\nhttps://h.example/sub/<key>\n");
  EXPECT_EQ(run_tool("redact", ""), "");
}

}  // namespace
