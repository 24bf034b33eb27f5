/*
 * Checks the settings verb by the text it prints: the complete settings in compact form, or an
 * error document with the reader's message. Both kinds of answer exit with 0, so each call goes
 * through one helper that checks the status and hands back the output.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/run_tool.hpp"

namespace {

// The settings verb answers every input with exit status 0.
std::string run_settings(const std::string& input) {
  const ToolRun run = run_tool("settings", input);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_EQ(run.status, 0);
  return run.out;
}

}  // namespace

TEST(SettingsVerb, AnswersTheCompactFormOrTheReadersMessage) {
  const std::string defaults = run_settings("{}");
  EXPECT_TRUE(defaults.starts_with(R"({"subscriptionUrl":null,"selected":null,)"));
  EXPECT_TRUE(defaults.ends_with("\"hideIp\":false}\n"));
  EXPECT_NE(run_settings(R"({"core":"sing_box","tunMtu":1400})").find(R"("core":"sing_box")"), std::string::npos);
  EXPECT_EQ(run_settings("5"), R"({"error":"invalid type: integer `5`, expected struct Settings"})"
                               "\n");
  // A null group is not the same as an absent one: "{}" above is filled with defaults, while a
  // null "dns" is an error.
  EXPECT_EQ(run_settings(R"({"dns":null})"), R"({"error":"invalid type: null, expected struct DnsSettings"})"
                                             "\n");
  // For cut-off JSON only the presence of an error is checked, not its wording.
  EXPECT_NE(run_settings("{").find(R"({"error":")"), std::string::npos);
}
