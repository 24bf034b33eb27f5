#include <gtest/gtest.h>

#include <string>

#include "core/base/json/json.hpp"
#include "support/request_lines.hpp"
#include "tools/run_tool.hpp"

namespace {

std::string bad_request_line(std::string_view message) {
  std::string line = R"({"code":"bad_request","message":)";
  json::append_string(line, message);
  return line + R"(,"ok":false})" + "\n";
}

TEST(RequestVerb, PrintsTheFailureAnswerOfEveryRefusedLine) {
  for (const auto& c : request_lines::refused()) {
    SCOPED_TRACE(c.name);
    const ToolRun run = run_tool("request", c.line + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, bad_request_line(c.message)) << c.line;
  }
}

TEST(RequestVerb, PrintsTheRequestAsRead) {
  for (const auto& c : request_lines::accepted()) {
    SCOPED_TRACE(c.name);
    const ToolRun run = run_tool("request", c.line + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.echo + "\n");
  }
}

TEST(RequestVerb, TakesTheLineAsThePipeServerHandsItOver) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {"carriage return and blanks", " {\"cmd\":\"stop\"} \r\n", "{\"cmd\":\"stop\"}\n"},
      {"no line feed at the end", "{\"cmd\":\"logs\"}", "{\"cmd\":\"logs\"}\n"},
      {"only the first line", "{\"cmd\":\"logs\"}\n{\"cmd\":\"stop\"}\n", "{\"cmd\":\"logs\"}\n"},
      {"invalid UTF-8 repaired", "{\"cmd\":\"hello\",\"\xff\":1}\n", "{\"adopt\":false,\"cmd\":\"hello\"}\n"},
      {"repair without fix", "{\"cmd\":\"repair\"}\n",
       "{\"code\":\"bad_request\",\"message\":\"missing field `fix`\",\"ok\":false}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = run_tool("request", c.input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
  }
}

TEST(RequestVerb, HelpListsIt) {
  const ToolRun run = run_tool("help", "");
  EXPECT_NE(run.out.find("  request\t"), std::string::npos) << run.out;
}

}  // namespace
