// The redact verb of q58-core, run as a process.
#include <gtest/gtest.h>

#include "tools/run_tool.hpp"

namespace {

TEST(ToolVerbs, RedactPrintsTheTextAsItIs) {
  const ToolRun run = run_tool("redact", "password=x y\nhttps://h.example/sub/abc123\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "password=<hidden> y\nhttps://h.example/sub/<key>\n");
  EXPECT_EQ(run_tool("redact", "").out, "");
}

}  // namespace
