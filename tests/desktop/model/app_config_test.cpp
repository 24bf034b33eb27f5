/*
 * Pins the generated application constants to literal values, so a change in what is generated
 * shows up as a failed comparison.
 */
#include "desktop/model/app_config.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "desktop/model/app_info.hpp"

namespace {

TEST(AppConfig, ValuesOfTheGeneratedConfiguration) {
  namespace c = app_config::app_config;
  EXPECT_EQ(c::kIdentifier, "com.q58game.vpn");
  EXPECT_EQ(c::kProductName, "Q58 VPN");
  EXPECT_EQ(c::kVersion, Q58_VERSION);
  // The build id differs between builds, so its form is checked: seven characters, or the word
  // "dev".
  EXPECT_EQ(std::string_view(app_info::build_id()).size() == 7 || std::string_view(app_info::build_id()) == "dev",
            true);
  EXPECT_EQ(c::kMainWindow.label, "main");
  EXPECT_EQ(c::kMainWindow.url, "index.html");
  EXPECT_EQ(c::kMainWindow.title, "Q58 VPN");
  EXPECT_EQ(c::kMainWindow.width, 1160u);
  EXPECT_EQ(c::kMainWindow.height, 780u);
  EXPECT_EQ(c::kMainWindow.min_width, 380u);
  EXPECT_EQ(c::kMainWindow.min_height, 560u);
  EXPECT_FALSE(c::kMainWindow.visible);
  // Compares the beginning alone; whatever follows "ipc: " in the policy is left open.
  EXPECT_TRUE(c::kContentSecurityPolicy.starts_with(
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "connect-src 'self' ipc: "));
  EXPECT_EQ(c::kDeepLinkSchemes[0], "q58vpn");
}

}  // namespace
