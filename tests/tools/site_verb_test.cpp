// q58-core site: the site check's input and a quick rule's host, one JSON document per answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/json/json.hpp"
#include "support/paths.hpp"
#include "tools/run_tool.hpp"

namespace {

TEST(SiteVerb, AnswersTheHostOrTheRefusal) {
  struct Case {
    std::string verb;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"site", "Example.COM./path?q\n", R"({"host":"example.com","isIp":false})"},
      {"site", "http://u:p@10.0.0.1:80", R"({"host":"10.0.0.1","isIp":true})"},
      {"site", "https://[::1]/", R"({"host":"::1","isIp":true})"},
      {"site", "127.1", R"({"code":"site_invalid","message":""})"},
      {"site", "ftp://example.com", R"({"code":"site_invalid","message":""})"},
      {"site --rule", "A.B.Example.COM.\n", R"({"rule":"example.com"})"},
      {"site --rule", "www.bbc.co.uk", R"({"rule":"bbc.co.uk"})"},
      {"site --rule", "2001:DB8::1", R"({"rule":"2001:db8::1"})"},
      {"site --rule", "https://x.com", R"({"code":"invalid_rule","message":"https://x.com"})"},
      {"site --rule", "", R"({"code":"invalid_rule","message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.input);
    const ToolRun run = run_tool(c.verb, c.input);
    // Refusals exit with 0 as well, so one check serves all rows.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.expected + "\n");
  }
}

// The interface's scripted refusal of add_route_rule is what the reduction and the rule parser
// give for its host.
TEST(SiteVerb, TheInterfacesRefusedQuickRuleIsRefused) {
  // Climbs two levels from the test fixtures to the folder that also holds "ui". This needs
  // fixtures_dir() to have no trailing slash, since parent_path() would then remove only the
  // slash.
  const auto path = std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" /
                    "fixtures" / "add_route_rule-invalid.json";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const json::Value fixture = json::Value::parse(text.str());
  const ToolRun run = run_tool("site --rule", fixture["args"]["host"].get<std::string>());
  // Compared as parsed values, so the fixture's layout and the tool's closing line feed do not
  // count.
  EXPECT_EQ(json::Value::parse(run.out), fixture["rejection"]);
}

TEST(SiteVerb, IsListedByHelp) {
  const std::string help = run_tool("help", "").out;
  // The tab matters: without it the entry for "site --rule" could satisfy this check as well.
  EXPECT_NE(help.find("  site\t"), std::string::npos);
  EXPECT_NE(help.find("site --rule"), std::string::npos);
}

}  // namespace
