/*
 * Feeds request lines to the request verb and compares the whole output with the answer expected
 * for each. The refused and accepted lines come from lists in the test support code, and the runs
 * go through run_tool_each, which keeps the answers in input order so that index i means the same
 * case on both sides. A refused line still exits with 0; only the printed answer tells it from an
 * accepted one. A separate table covers the raw bytes around a line: blanks, line endings, a
 * second line and broken UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "support/request_lines.hpp"
#include "tools/run_tool.hpp"

namespace {

// The message goes through append_string so that quotes and backslashes in it are escaped; plain
// concatenation would give broken JSON for a message that quotes its input.
std::string bad_request_line(std::string_view message) {
  std::string line = R"({"code":"bad_request","message":)";
  json::append_string(line, message);
  return line + R"(,"ok":false})" + "\n";
}

TEST(RequestVerb, PrintsTheFailureAnswerOfEveryRefusedLine) {
  const auto cases = request_lines::refused();
  std::vector<std::string> inputs;
  // The listed cases hold the bare line, so the line feed is added here.
  for (const auto& c : cases) inputs.push_back(c.line + "\n");
  const auto runs = run_tool_each("request", inputs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i].status, 0);
    EXPECT_EQ(runs[i].out, bad_request_line(cases[i].message)) << cases[i].line;
  }
}

TEST(RequestVerb, PrintsTheRequestAsRead) {
  const auto cases = request_lines::accepted();
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(c.line + "\n");
  const auto runs = run_tool_each("request", inputs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i].status, 0);
    // The echo is the request as the reader understood it, which need not be the text that was
    // sent.
    EXPECT_EQ(runs[i].out, cases[i].echo + "\n");
  }
}

TEST(RequestVerb, TakesTheLineAsThePipeServerHandsItOver) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string out;
  };
  // The hello row shows two things at once: the byte 0xFF is repaired instead of failing the line,
  // and the unknown key it stands in is dropped, while the absent "adopt" is written out as false.
  // In the two-line row the stop request must leave no trace in the output.
  const Case cases[] = {
      {"carriage return and blanks", " {\"cmd\":\"stop\"} \r\n", "{\"cmd\":\"stop\"}\n"},
      {"no line feed at the end", "{\"cmd\":\"logs\"}", "{\"cmd\":\"logs\"}\n"},
      {"only the first line", "{\"cmd\":\"logs\"}\n{\"cmd\":\"stop\"}\n", "{\"cmd\":\"logs\"}\n"},
      {"invalid UTF-8 repaired", "{\"cmd\":\"hello\",\"\xff\":1}\n", "{\"adopt\":false,\"cmd\":\"hello\"}\n"},
      {"repair without fix", "{\"cmd\":\"repair\"}\n",
       "{\"code\":\"bad_request\",\"message\":\"missing field `fix`\",\"ok\":false}\n"},
  };
  std::vector<std::string> inputs;
  for (const Case& c : cases) inputs.push_back(c.input);
  const auto runs = run_tool_each("request", inputs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i].status, 0);
    EXPECT_EQ(runs[i].out, cases[i].out);
  }
}

TEST(RequestVerb, HelpListsIt) {
  const ToolRun run = run_tool("help", "");
  // The two blanks and the tab pin the verb's own entry in the list; the bare word could also turn
  // up in another verb's description.
  EXPECT_NE(run.out.find("  request\t"), std::string::npos) << run.out;
}

}  // namespace
