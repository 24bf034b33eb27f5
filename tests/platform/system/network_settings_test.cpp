/*
 * Checks the proxy and dial-up connections that are recorded in a folder and read back as the
 * Windows calls would report them. Options passed to a second settings object over the same folder
 * make one kind of read fail with a given code.
 */
#include "platform/system/network_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using platform::RasConnection;

TEST(NetworkSettings, WinHttpProxyAsRecorded) {
  test_support::TempDir dir;
  const platform::NetworkSettings settings(dir.path());
  EXPECT_EQ(settings.default_proxy(), platform::WinHttpProxy{});  // nothing recorded: no proxy
  const platform::WinHttpProxy named{.access_type = 3, .proxy = "proxy:8080", .bypass = "<local>"};
  ASSERT_TRUE(settings.set_default_proxy(named));
  EXPECT_EQ(settings.default_proxy(), named);
  // The fault wins although a valid proxy is recorded.
  EXPECT_EQ(platform::NetworkSettings(dir.path(), {.winhttp = 5}).default_proxy().error().code, 5u);
  // A damaged file is an error, unlike a missing one, which reads as no proxy.
  std::ofstream(dir / "winhttp.json") << "{";
  EXPECT_EQ(settings.default_proxy().error().code, 2u);
}

TEST(NetworkSettings, RasConnectionsFitTheBufferOrFail) {
  test_support::TempDir dir;
  const platform::NetworkSettings settings(dir.path());
  EXPECT_EQ(settings.active_connections(16), std::vector<RasConnection>{});
  std::vector<RasConnection> all(16, RasConnection{"Office", "vpn"});
  all[0].device_type = "a device type longer than its field";
  ASSERT_TRUE(settings.set_connections(all));
  const auto read = settings.active_connections(16);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 16u);
  // The field holds 16 characters, so the longer text is cut after "lo" and the call still
  // succeeds.
  EXPECT_EQ((*read)[0].device_type, "a device type lo");
  // Sixteen entries do not fit fifteen places: the call fails as a whole and does not return the
  // first fifteen.
  EXPECT_EQ(settings.active_connections(15).error().code, platform::kErrorBufferTooSmall);
  EXPECT_EQ(platform::NetworkSettings(dir.path(), {.ras = 632}).active_connections(16).error().code, 632u);
}

}  // namespace
