/*
 * Checks the machine options in both directions: take_machine_options moves them from the front of
 * an argument list into a MachineOptions, and two builders turn such a value back into arguments.
 * Parsing each builder's output again shows which fields survive the trip.
 */
#include "platform/base/machine_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::MachineOptions;

TEST(MachineOptions, TakenFromTheFrontOfTheCommandLineOnly) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    MachineOptions taken;
    std::vector<std::string> rest;
  };
  // Taking stops at the first argument that is not a machine option: in the second case four are
  // taken in mixed order and "run" stays.
  const Case cases[] = {
      {"none", {"install", "--sid", "S-1"}, {}, {"install", "--sid", "S-1"}},
      {"all, in any order",
       {"--elevated-start", "--token-elevation=limited", R"(--system-directory=D:\OS\Sys)", "--drive-root=/tmp/d",
        "run"},
       {.drive_root = "/tmp/d",
        .system_directory = R"(D:\OS\Sys)",
        .elevated_start = true,
        .token_elevation = "limited"},
       {"run"}},
      {"an empty drive root is the file system's root", {"--drive-root="}, {.drive_root = "/"}, {}},
      {"an empty system directory stays empty", {"--system-directory="}, {.system_directory = ""}, {}},
      // After the first other argument they belong to the program: a verb's value is never taken.
      {"behind a verb", {"restore", "--elevated-start", "--drive-root=/x"}, {}, {"restore", "--elevated-start", "--drive-root=/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call removes what it takes from the list itself, so it gets a copy of the case's
    // arguments.
    std::vector<std::string> args = c.args;
    EXPECT_EQ(platform::take_machine_options(args), c.taken);
    EXPECT_EQ(args, c.rest);
  }
}

TEST(MachineOptions, PassedOnWithoutTheProcessesOwnElevation) {
  EXPECT_EQ(platform::machine_arguments({}), std::vector<std::string>{});
  const MachineOptions machine{.drive_root = "/tmp/d",
                               .system_directory = R"(D:\OS\Sys)",
                               .elevated_start = true,
                               .token_elevation = "limited"};
  const std::vector<std::string> passed = platform::machine_arguments(machine);
  // Of the four fields set, just the drive root and the system directory are passed on, in this
  // order.
  EXPECT_EQ(passed, (std::vector<std::string>{"--drive-root=/tmp/d", R"(--system-directory=D:\OS\Sys)"}));
  // What is passed on reads back as the same machine.
  std::vector<std::string> args = passed;
  // Both elevation fields are back at their defaults here, because the arguments left them out.
  EXPECT_EQ(platform::take_machine_options(args), (MachineOptions{.drive_root = "/tmp/d", .system_directory = R"(D:\OS\Sys)"}));

  // A restart of itself inherits the token: everything reads back.
  args = platform::inherited_machine_arguments(machine);
  EXPECT_EQ(platform::take_machine_options(args), machine);
  // An empty list means that the parser recognised every argument the builder wrote.
  EXPECT_TRUE(args.empty());
}

}  // namespace
