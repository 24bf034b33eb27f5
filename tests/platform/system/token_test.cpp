/*
 * Checks how platform::token_is_limited combines the admin approval policy in the registry with
 * the elevation type of the token, and how platform::process_token_elevation turns recorded text
 * into such a type. The policy tests build a registry in a temporary folder, store the policy
 * there when a case has one, and hand the token in as a callable, so no real token is needed.
 * Policy 2 settles the answer as not limited; otherwise the token decides, and a token that cannot
 * be read counts as limited.
 */
#include "platform/system/token.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/system/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::SysError;
using platform::TokenElevationType;

const SysError kNoToken{platform::kErrorAccessDenied, "no token"};

struct Case {
  std::string_view name;
  std::optional<platform::RegistryValue> policy;  // none: the value is absent
  std::expected<TokenElevationType, SysError> token;
  bool limited;
};

// The most significant byte comes first, so 2 is stored as 00 00 00 02. The length 4 is passed
// explicitly because the array has no terminator and a zero byte would otherwise end the string
// early.
platform::RegistryValue big_endian_dword(std::uint32_t v) {
  const char bytes[] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                        static_cast<char>(v)};
  return {platform::kRegDwordBigEndian, std::string(bytes, 4)};
}

TEST(TokenIsLimited, PolicyFirstThenTheToken) {
  const Case cases[] = {
      // Admin approval mode 2 keeps administrators on full tokens: nothing to gain whatever the token.
      {"policy 2, limited token", platform::registry_dword_value(2), TokenElevationType::Limited, false},
      {"policy 2, unreadable token", platform::registry_dword_value(2), std::unexpected(kNoToken), false},
      {"policy 2 big-endian", big_endian_dword(2), TokenElevationType::Limited, false},
      {"policy 1, limited token", platform::registry_dword_value(1), TokenElevationType::Limited, true},
      {"no policy, limited token", std::nullopt, TokenElevationType::Limited, true},
      {"no policy, unreadable token", std::nullopt, std::unexpected(kNoToken), true},
      // A standard user's token is not limited: a relaunch would not give it rights.
      {"no policy, default token", std::nullopt, TokenElevationType::Default, false},
      {"no policy, full token", std::nullopt, TokenElevationType::Full, false},
      // A policy value of the wrong type does not read as 2.
      {"policy as text", platform::registry_string_value("2"), TokenElevationType::Limited, true},
      {"policy as qword", platform::registry_qword_value(2), TokenElevationType::Limited, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps a policy stored by one row from reaching the next; rows
    // without a policy rely on the value being absent.
    test_support::TempDir dir;
    platform::Registry registry(dir.path());
    if (c.policy) {
      auto key = platform::create_registry_key(registry, platform::RootKey::LocalMachine, platform::kUacPolicyKey,
                                               platform::kKeyAllAccess);
      ASSERT_TRUE(key);
      ASSERT_TRUE(platform::set_registry_value(*key, platform::kAdminApprovalModeValue, *c.policy));
    }
    const bool limited = platform::token_is_limited(registry, [&c] { return c.token; });
    EXPECT_EQ(limited, c.limited);
  }
}

TEST(TokenIsLimited, UnreadablePolicyFallsBackToTheToken) {
  test_support::TempDir dir;
  {
    // The scope closes the writing registry and its key before the same folder is opened again
    // below.
    platform::Registry writable(dir.path());
    auto key = platform::create_registry_key(writable, platform::RootKey::LocalMachine, platform::kUacPolicyKey,
                                             platform::kKeyAllAccess);
    ASSERT_TRUE(key);
    ASSERT_TRUE(platform::set_registry_dword(*key, platform::kAdminApprovalModeValue, 2));
  }
  // The folder still holds policy 2, which would give false for the limited token. The true answer
  // therefore shows that the failed read was not taken as 2. In the last check a missing token
  // reader counts as limited too.
  const platform::Registry failing(dir.path(), {.uid = std::nullopt, .fail_reads_with = platform::kErrorAccessDenied});
  EXPECT_TRUE(platform::token_is_limited(failing, [] { return TokenElevationType::Limited; }));
  EXPECT_FALSE(platform::token_is_limited(failing, [] { return TokenElevationType::Default; }));
  EXPECT_TRUE(platform::token_is_limited(failing, nullptr));
}

TEST(ProcessTokenElevation, ReadsTheRecordedType) {
  // Without a record the answer depends on the rights the test itself runs with, so that row asks
  // running_elevated instead of naming a fixed type.
  struct Row {
    std::optional<std::string> recorded;
    std::expected<TokenElevationType, SysError> expected;
  } rows[] = {
      {"default", TokenElevationType::Default},
      {"full", TokenElevationType::Full},
      {"limited", TokenElevationType::Limited},
      {"unreadable", std::unexpected(SysError{platform::kErrorAccessDenied, "token not readable"})},
      {std::nullopt, platform::running_elevated(false) ? TokenElevationType::Full : TokenElevationType::Default},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.recorded.value_or("(unset)"));
    EXPECT_EQ(platform::process_token_elevation({.token_elevation = r.recorded}), r.expected);
  }
  // The elevated start's mark makes an unrecorded token full.
  EXPECT_EQ(platform::process_token_elevation({.elevated_start = true}), TokenElevationType::Full);
}

}  // namespace
