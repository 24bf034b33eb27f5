/*
 * Pins how the program reads its command line and finds its data folder: process ids are parsed
 * from text, switches are looked up by whole argument or by prefix, and the folder is derived from
 * environment variables. The tests do not depend on each other, but the last one changes the
 * process environment and has to put it back.
 */
#include "desktop/program/launch_args.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// An id has to fit 32 bits after at most one plus sign: 4294967295 is the largest accepted, and
// 4294967296 gives no value instead of wrapping to 0.
TEST(CommandLine, ProcessIdGrammar) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"+123", 123},
      {"123", 123},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"4294967296", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(program::parse_process_id(c.text), c.id);
  }
}

TEST(CommandLine, SwitchesMatchWholeArgumentsAndTheFirstPrefix) {
  const std::vector<std::string> args = {"tarvel_vpn.exe", "--cleanup-proxy=1", "--proxy-watchdog=+7",
                                         "--proxy-watchdog=9", "--relaunch-from="};
  EXPECT_FALSE(program::has_arg(args, "--cleanup-proxy"));
  EXPECT_TRUE(program::has_arg(args, "--cleanup-proxy=1"));
  EXPECT_FALSE(program::has_arg(args, "--CLEANUP-PROXY=1"));
  EXPECT_EQ(program::arg_value(args, "--proxy-watchdog="), "+7");
  EXPECT_EQ(program::arg_value(args, "--relaunch-from="), "");
  EXPECT_EQ(program::arg_value(args, "--connect"), std::nullopt);
}

TEST(CommandLine, DataFolderFollowsTheRoamingFolder) {
  const char* saved_appdata = std::getenv("APPDATA");
  // Copied before the first setenv, which may invalidate the pointer getenv returned; later the
  // pointer only tells set from unset.
  const std::string appdata = saved_appdata ? saved_appdata : "";
  ::setenv("APPDATA", "/tmp/roaming", 1);
  EXPECT_EQ(program::app_data_dir(), std::filesystem::path("/tmp/roaming/com.q58game.vpn"));
  ::setenv("APPDATA", "", 1);
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  // An empty APPDATA counts as unset, so the XDG folder takes over.
  EXPECT_EQ(program::app_data_dir(), std::filesystem::path("/tmp/xdg/com.q58game.vpn"));
  if (saved_appdata)
    ::setenv("APPDATA", appdata.c_str(), 1);
  else
    ::unsetenv("APPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
