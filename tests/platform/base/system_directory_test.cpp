/*
 * Checks which system folder is answered for a given machine configuration, and how a file name is
 * joined to a folder. Configured values are walked around the length where the answer stops, and
 * the join is tried with and without a closing separator. The tests share no state.
 */
#include "platform/base/system_directory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(SystemDirectory, DefaultsToSystem32) {
  EXPECT_EQ(platform::system_directory(platform::MachineOptions{}), R"(C:\Windows\System32)");
}

TEST(SystemDirectory, AnsweredOnlyWhenTheCallsBufferHoldsIt) {
  struct Case {
    std::string_view name;
    std::string configured;
    bool answered;
  };
  // "é" is two UTF-8 bytes but one UTF-16 unit: the buffer counts units.
  const std::string two_byte_units = R"(C:\)" + [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
    return s;
  }();
  // The prefix adds three units, so 256 letters make 259, the longest value answered, and 257 make
  // 260, the first refused. The two-byte row is 3 + 512 = 515 bytes, so a limit counted in bytes
  // would fail it.
  const Case cases[] = {
      {"259 units", R"(C:\)" + std::string(256, 'a'), true},
      {"260 units", R"(C:\)" + std::string(257, 'a'), false},
      {"261 units", R"(C:\)" + std::string(258, 'a'), false},
      {"259 units in 515 bytes", two_byte_units, true},
      {"set but empty", "", false},
      {"a folder of its own", R"(D:\OS\Sys)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = platform::system_directory({.system_directory = c.configured});
    EXPECT_EQ(answer, c.answered ? std::optional<std::string>(c.configured) : std::nullopt);
  }
}

TEST(SystemDirectory, JoinsWithOneBackslash) {
  struct Case {
    std::string_view dir;
    std::string_view rest;
    std::string_view joined;
  };
  const Case cases[] = {
      {R"(C:\Windows\System32)", "curl.exe", R"(C:\Windows\System32\curl.exe)"},
      {R"(C:\Windows\System32\)", "curl.exe", R"(C:\Windows\System32\curl.exe)"},
      {"C:/Sys/", "netsh.exe", "C:/Sys/netsh.exe"},
      {"", "netsh.exe", "netsh.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(platform::in_system_directory(c.dir, c.rest), c.joined);
  }
}

}  // namespace
