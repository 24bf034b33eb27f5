/*
 * Checks that a command line is split by the quoting rules of Windows programs, with the program
 * name left out of the result.
 */
#include "service/base/command_line_split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Args args;
  };
  // Backslashes are special only in front of a quote, where each pair becomes one. In the first
  // row three make one pair plus one left over, which turns the quote into a literal; in the row
  // with two, nothing is left over and the quote ends the group.
  const Case cases[] = {
      {"three backslashes before a quote: one backslash and a literal quote", R"(p a\\\"b "c d")", {R"(a\"b)", "c d"}},
      {"two quotes inside a group: one literal quote", R"(p "a""b")", {R"(a"b)"}},
      {"a quoted program with blanks is dropped whole", R"("C:\Program Files\x.exe" run)", {"run"}},
      {"runs of blanks and tabs separate", "p  a \t\t b\t", {"a", "b"}},
      {"backslashes not before a quote are literal", R"(p C:\a\\b\)", {R"(C:\a\\b\)"}},
      {"two backslashes before a quote: one backslash, the quote groups", R"(p "a\\" b)", {R"(a\)", "b"}},
      {"an empty group is an argument", R"(p "" x)", {"", "x"}},
      {"a group may start inside an argument", R"(p --sid"=S 1")", {"--sid=S 1"}},
      {"an unclosed group runs to the end", R"(p "a b)", {"a b"}},
      {"only the program", "q58-service.exe", {}},
      {"the program ends at a tab", "p\tinstall", {"install"}},
      {"nothing at all", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc_base::split_command_line(c.text), c.args);
  }
}

}  // namespace
