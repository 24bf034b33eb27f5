/*
 * Runs the profile and link verbs as processes and checks the JSON text they print, byte for byte
 * where the form matters. A profile that cannot be read is answered with an error document and
 * exit status 0, so the output has to be looked at to tell the two apart.
 */
#include <gtest/gtest.h>

#include "tools/run_tool.hpp"

namespace {

TEST(ProfileVerb, WritesTheCompactFormOrTheError) {
  // Only two fields are given; the answer must still write the others, as null or as empty lists.
  const ToolRun ok = run_tool("profile", R"({"fetchedAt":7,"notices":["n"]})");
  ASSERT_EQ(ok.status, 0);
  EXPECT_TRUE(ok.out.starts_with(R"({"meta":{"upload":null,)")) << ok.out;
  EXPECT_TRUE(ok.out.ends_with(R"("nodes":[],"skipped":[],"notices":["n"],"fetchedAt":7,"lastError":null})"
                               "\n"))
      << ok.out;

  // 4294967296 is 2^32, one more than a u32 can hold. Column 41 is the number's last digit, so the
  // expected text changes with any edit to the input before it.
  const ToolRun bad = run_tool("profile", R"({"meta":{"updateIntervalHours":4294967296}})");
  ASSERT_EQ(bad.status, 0);
  EXPECT_EQ(bad.out, R"({"error":"invalid value: integer `4294967296`, expected u32 at line 1 column 41"})"
                     "\n");
}

TEST(LinkVerb, PrintsTheStoredNodeForm) {
  // The name "A" has no flag in it, so there is nothing to take a country from.
  const ToolRun run = run_tool("link", "trojan://pw@h.example:443#A");
  ASSERT_EQ(run.status, 0);
  // The stored form always writes the country, null when unknown, and leaves out a false "local".
  EXPECT_NE(run.out.find(R"("country":null)"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(R"("local")"), std::string::npos) << run.out;
}

}  // namespace
