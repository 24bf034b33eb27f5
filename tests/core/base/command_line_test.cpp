/*
 * Checks how a command line is split into program name and arguments, and that quoted arguments
 * come back unchanged.
 */
#include "core/base/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLine, ProgramNameKeepsBackslashesAndDropsQuotes) {
  EXPECT_EQ(command_line::split(R"("C:\Program Files\Q58 VPN\q58-service.exe" run)").program,
            R"(C:\Program Files\Q58 VPN\q58-service.exe)");
  // Backslashes before a quote have no meaning in the program name.
  EXPECT_EQ(command_line::split(R"(C:\a\\"b c" d)").program, R"(C:\a\\b c)");
  // A text that starts with a space has an empty program name; the first word is not taken for it.
  EXPECT_EQ(command_line::split(" run").program, "");
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> args = {"", "plain", "two words", R"(a"b)", R"(ends\)", R"(dir\ "q\")", "\t", R"(\\)"};
  // split takes the first word as the program, so one must stand before the arguments.
  std::string text = "p";
  for (const auto& a : args) text += " " + command_line::quote(a);
  EXPECT_EQ(command_line::split(text).args, args) << text;
}

}  // namespace
