/*
 * Checks that the environment block carries a variable set at run time, and that looking a name up
 * in a block ignores case.
 */
#include "platform/base/environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/env_var.hpp"

namespace {

TEST(Environment, TheBlockHoldsTheProcessVariables) {
  test_support::EnvVar set("Q58_ENV_TEST", "a=b c");
  const auto block = platform::process_environment();
  EXPECT_NE(std::ranges::find(block, std::pair<std::string, std::string>{"Q58_ENV_TEST", "a=b c"}), block.end());
}

TEST(Environment, VariablesAreFoundWithoutCase) {
  // The first two names both match LOCALAPPDATA, and the earlier entry wins. An empty value is
  // still found, unlike the absent APPDATA.
  const platform::EnvironmentBlock block = {{"LocalAppData", "C:\\L"}, {"LOCALAPPDATA", "second"}, {"x", ""}};
  EXPECT_EQ(platform::find_variable(block, "LOCALAPPDATA"), "C:\\L");
  EXPECT_EQ(platform::find_variable(block, "x"), "");
  EXPECT_EQ(platform::find_variable(block, "APPDATA"), std::nullopt);
}

}  // namespace
