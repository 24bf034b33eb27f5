#include "platform/shell/shell.hpp"

#include <gtest/gtest.h>

#include "fakes/stand_in_installer.hpp"
#include "platform/system/registry.hpp"
#include "support/windows_drive.hpp"

TEST(SplitCommandLine, BlanksSeparateQuotesGroup) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::vector<std::string> args;
  };
  // Backslashes in the quoted path stay as they are; one is dropped only where it escapes a quote.
  // Quotes group text without ending a word, so pre"fix suf"fix is a single argument, and ""
  // yields an empty one.
  const Case cases[] = {
      {"install verb", "install --sid S-1-5-21-1-2-3-1000", {"install", "--sid", "S-1-5-21-1-2-3-1000"}},
      {"runs of blanks and tabs", "  a \t b  ", {"a", "b"}},
      {"empty", "", {}},
      {"quoted blank", R"(--dir "C:\Program Files\Q58 VPN" x)", {"--dir", R"(C:\Program Files\Q58 VPN)", "x"}},
      {"empty quotes are an argument", R"(a "" b)", {"a", "", "b"}},
      {"escaped quote inside a group", R"("say \"hi\"")", {R"(say "hi")"}},
      {"quotes join to the word", R"(pre"fix suf"fix)", {"prefix suffix"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::split_command_line(c.line), c.args);
  }
}

TEST(ShellExecuteEx, AnswersAsTheElevationPromptDid) {
  test_support::WindowsDrive drive;
  const std::string file = R"(C:\Program Files\Q58 VPN\installer.exe)";
  const auto native = platform::native_path(drive.drive_root(), file);
  ASSERT_TRUE(native);
  // The 3 is the exit code that wait() is expected to return further down.
  const fakes::StandInInstaller installer(*native, 3);
  platform::Shell shell(nullptr, drive.machine());
  // The answers are used up in order, one per call: the first call is declined, the second gets no
  // handle, and the third finds the script empty.
  shell.script_elevation({platform::ElevationAnswer::decline, platform::ElevationAnswer::no_handle});
  const platform::ShellExecuteCall call{
      .verb = "runas", .file = file, .parameters = "install --sid S-1", .directory = "", .show = platform::kSwHide};

  const auto declined = shell.shell_execute_ex(call);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().code, platform::kErrorCancelled);
  auto no_handle = shell.shell_execute_ex(call);
  ASSERT_TRUE(no_handle);
  // The result has two levels: an error, or success that may still carry no process to wait for.
  EXPECT_FALSE(no_handle->has_value());
  // Neither scripted answer may start the program, so this has to be checked before the third
  // call.
  EXPECT_FALSE(installer.ran());

  // Unscripted: the program runs, marked elevated, with the parameters split.
  auto started = shell.shell_execute_ex(call);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ((*started)->wait(), 3u);
  EXPECT_EQ(installer.recorded(), (std::vector<std::string>{"install", "--sid", "S-1", "elevated=1"}));
  // It sees the same drive, from its command line.
  EXPECT_EQ(installer.machine_options(), std::vector<std::string>{"--drive-root=" + drive.drive_root().string()});
  // All three calls are recorded, the declined one included, with the parameters still as one
  // string.
  EXPECT_EQ(shell.executed_ex(), (std::vector<platform::ShellExecuteCall>{call, call, call}));
  EXPECT_TRUE(shell.executed().empty());
}

TEST(ShellExecuteEx, FileThatCannotStartFails) {
  test_support::WindowsDrive drive;
  platform::Shell shell(nullptr, drive.machine());
  const auto missing = shell.shell_execute_ex(
      {.verb = "runas", .file = R"(C:\nowhere\q58-service.exe)", .parameters = "", .directory = "", .show = 0});
  // No answer is scripted, so the failure comes from the absent file and not from the prompt.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::kErrorFileNotFound);
}
