#include "desktop/commands/support_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_env.hpp"

namespace {

using invoke::Answer;

TEST(SupportReport, ReportNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.zip", true},
      {".zip", true},  // the stem may be empty
      {"q58-vpn-report-20261216-174500.zip", true},
      {"A_b-9.zip", true},
      {std::string(76, 'a') + ".zip", true},  // 80 bytes
      {std::string(77, 'a') + ".zip", false},
      {"x.ZIP", false},
      {"a..b.zip", false},
      {"a b.zip", false},
      {"ä.zip", false},
      {"abc", false},
      {"zip", false},
      {"a/b.zip", false},
      {"a\\b.zip", false},
      {"report.zip.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::valid_report_name(c.name), c.valid);
  }
}

TEST(SupportReport, LinksKeepTheSchemeAndHostOnly) {
  struct Case {
    std::string_view link;
    std::string_view cut;
  } cases[] = {
      {"https://sub.example.com/s/abc?x=1", "https://sub.example.com/…"},
      // A query right after the host, and user information, stay out.
      {"https://u:p@sub.example.com?token=abc", "https://sub.example.com/…"},
      {"https://sub.example.com#frag", "https://sub.example.com/…"},
      {"https://sub.example.com", "https://sub.example.com/…"},
      {"https://a@b@sub.example.com:8443/x", "https://sub.example.com:8443/…"},
      {"q58vpn://import", "q58vpn://import/…"},
      {"sub.example.com/s/abc", "…"},
      {"", "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(support::cut_link(c.link), c.cut);
  }
}

TEST(SupportReport, MasksLineByLine) {
  const std::vector<std::string> hosts{"node1.example.net"};
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view masked;
  } cases[] = {
      {"each line ends with a line feed", "a\nb", "a\nb\n"},
      {"a final line feed adds no line", "a\nb\n", "a\nb\n"},
      {"blank lines stay", "a\n\nb\n", "a\n\nb\n"},
      {"nothing", "", ""},
      {"a location host becomes its number", "to node1.example.net:443\n", "to <server-1>:443\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::mask_report_lines(c.text, hosts), c.masked);
  }
}

TEST(SupportReport, NothingIsSharedFromADesktop) {
  tests::CommandEnv env;
  struct Case {
    std::string_view name;
    std::string_view expected;
  } cases[] = {
      {"report.zip", R"({"code":"io","message":"android only"})"},
      {"x.ZIP", R"({"code":"io","message":"bad report name"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env.call("share_support_report", {{"name", c.name}}), Answer(std::unexpected(std::string(c.expected))));
  }
}

}  // namespace
