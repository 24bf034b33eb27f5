#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string run_tool(const std::string& input) {
  const std::string in_path = testing::TempDir() + "q58_settings_verb_input.json";
  std::ofstream(in_path) << input;
  const std::string command = std::string(Q58_CORE_TOOL) + " settings < " + in_path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

}  // namespace

TEST(SettingsVerb, AnswersTheCompactFormOrTheReadersMessage) {
  const std::string defaults = run_tool("{}");
  EXPECT_TRUE(defaults.starts_with(R"({"subscriptionUrl":null,"selected":null,)"));
  EXPECT_TRUE(defaults.ends_with("\"hideIp\":false}\n"));
  EXPECT_NE(run_tool(R"({"core":"sing_box","tunMtu":1400})").find(R"("core":"sing_box")"), std::string::npos);
  EXPECT_EQ(run_tool("5"), R"({"error":"invalid type: integer `5`, expected struct Settings"})"
                           "\n");
  EXPECT_EQ(run_tool(R"({"dns":null})"), R"({"error":"invalid type: null, expected struct DnsSettings"})"
                                         "\n");
  EXPECT_NE(run_tool("{").find(R"({"error":")"), std::string::npos);
}
