/*
 * Checks the user SIDs built from a machine id file and a uid, and the way back from a SID to the
 * uid. Tests write their own id file through the fixture and pass its path on, so the machine's
 * real id plays no part. Both directions need the same file, because the SID carries numbers taken
 * from it and a SID with other numbers yields no uid.
 */
#include "platform/system/user_sid.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

class UserSid : public ::testing::Test {
 protected:
  // Each call overwrites the same file. The temporary stream is closed at the end of its
  // statement, so the text is written out before the path is returned.
  std::filesystem::path machine_id(std::string_view text) {
    const auto path = dir_ / "machine-id";
    std::ofstream(path) << text;
    return path;
  }
  test_support::TempDir dir_;
};

}  // namespace

TEST_F(UserSid, MachineNumbersThenTheUid) {
  // The id's first 24 hex digits as three 32-bit numbers; the last 8 are not used.
  const auto file = machine_id("0000000aFFFFFFFF0001e240deadbeef\n");
  // 0000000a is 10, FFFFFFFF is 4294967295 and 0001e240 is 123456; the uid follows as the last
  // number.
  EXPECT_EQ(platform::user_sid(1000, file), "S-1-5-21-10-4294967295-123456-1000");
  EXPECT_EQ(platform::user_sid(0, file), "S-1-5-21-10-4294967295-123456-0");
  EXPECT_EQ(platform::current_user_sid(file), "S-1-5-21-10-4294967295-123456-" + std::to_string(::getuid()));
}

TEST_F(UserSid, UnusableMachineIdFails) {
  // Empty, too short, a non-hex g as the last digit, and 34 digits instead of 32. The g shows that
  // the unused last 8 digits are checked as well.
  const std::string_view bad[] = {"", "0123", "0000000aFFFFFFFF0001e240deadbeeg", "0000000aFFFFFFFF0001e240deadbeef00"};
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    const auto sid = platform::user_sid(1000, machine_id(text));
    ASSERT_FALSE(sid);
    EXPECT_EQ(sid.error().code, platform::windows_error(13).code);
  }
  EXPECT_FALSE(platform::user_sid(1000, dir_ / "missing"));
}

TEST_F(UserSid, SwitchFailsTheCurrentUser) {
  const auto file = machine_id("0123456789abcdef0123456789abcdef");
  const auto sid = platform::current_user_sid(file, /*token_unreadable=*/true);
  ASSERT_FALSE(sid);
  EXPECT_EQ(sid.error().code, 5u);
  // The explicit form is not switched: the pipe server still names users.
  EXPECT_TRUE(platform::user_sid(7, file));
}

TEST_F(UserSid, InverseNamesOnlyThisMachinesUsers) {
  const auto file = machine_id("0000000aFFFFFFFF0001e240deadbeef");
  struct Case {
    std::string_view name;
    std::string_view sid;
    std::optional<std::uint32_t> uid;
  };
  // 01 and +1 are refused although a lenient number parser would read both as 1. 4294967296 is one
  // past the largest 32-bit value and must not wrap round to 0, which is root.
  const Case cases[] = {
      {"a user", "S-1-5-21-10-4294967295-123456-1000", 1000},
      {"root", "S-1-5-21-10-4294967295-123456-0", 0},
      {"largest uid", "S-1-5-21-10-4294967295-123456-4294967295", 4294967295u},
      {"beyond 32 bits", "S-1-5-21-10-4294967295-123456-4294967296", std::nullopt},
      {"another machine", "S-1-5-21-11-4294967295-123456-1000", std::nullopt},
      {"LocalSystem", "S-1-5-18", std::nullopt},
      {"no relative id", "S-1-5-21-10-4294967295-123456-", std::nullopt},
      {"sign", "S-1-5-21-10-4294967295-123456-+1", std::nullopt},
      {"leading zero", "S-1-5-21-10-4294967295-123456-01", std::nullopt},
      {"trailing text", "S-1-5-21-10-4294967295-123456-1000-5", std::nullopt},
      {"lower-case s", "s-1-5-21-10-4294967295-123456-1000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::sid_uid(c.sid, file), c.uid);
  }
  // Round trip through the current user.
  const auto mine = platform::current_user_sid(file);
  ASSERT_TRUE(mine);
  EXPECT_EQ(platform::sid_uid(*mine, file), ::getuid());
}
