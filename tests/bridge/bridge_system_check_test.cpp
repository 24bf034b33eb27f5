// system_check through the test bridge: the machine's service table filled through the bridge's
// door, a hosts file on its drive, and the report the interface receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/http_client.hpp"
#include "core/base/json/json.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace {

using bridge_test::post;

// Starts its bridge directly, because it needs a drive folder of its own for the machine. The
// folder and the bridge are shared by the whole suite.
class BridgeSystemCheck : public testing::Test {
 protected:
  // The scan reads the environment the bridge starts with: none of the proxy variables.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    // Named locals, so they last until the bridge has started. Both spellings are covered, since
    // variable names are case-sensitive on Linux.
    const test_support::EnvVar http("http_proxy", std::nullopt), https("https_proxy", std::nullopt),
        all("all_proxy", std::nullopt), http_upper("HTTP_PROXY", std::nullopt),
        https_upper("HTTPS_PROXY", std::nullopt), all_upper("ALL_PROXY", std::nullopt);
    auto started = bridge::Bridge::start({.data_dir = dir_->path() / "data",
                                          .cores_dir = dir_->path() / "cores",
                                          .platform_root = dir_->path() / "platform",
                                          .ui_root = std::nullopt,
                                          .port = 0,
                                          .provider = false,
                                          .machine = {.drive_root = dir_->path() / "drive"},
                                          .door = {}});
    ASSERT_TRUE(started) << started.error();
    // Ownership passes to the static pointer, which the suite's teardown deletes.
    bridge_ = started->release();
  }
  static void TearDownTestSuite() {
    // The bridge goes before the folder that holds its data, cores and drive.
    delete bridge_;
    delete dir_;
  }
  static std::uint16_t port() { return bridge_->port(); }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline bridge::Bridge* bridge_ = nullptr;
};

TEST_F(BridgeSystemCheck, TheReportOfTheBridgesMachine) {
  // The report is taken once before anything is changed, so the findings further down can only
  // come from the service and the hosts file added in between.
  const auto clean = post(port(), "/invoke", R"({"cmd":"system_check","args":{}})");
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.body, R"({"findings":[],"repairs":["dns_flush","time_resync","winsock_reset"]})");

  EXPECT_EQ(post(port(), "/control/service", R"({"name":"kavfs","state":"running"})").status, 200);
  // A state the bridge does not accept is refused and changes nothing: the report below still
  // finds the service running.
  EXPECT_EQ(post(port(), "/control/service", R"({"name":"kavfs","state":"paused"})").status, 400);
  const auto hosts = dir_->path() / "drive/Windows/System32/drivers/etc/hosts";
  // Opening a file for writing does not create its folders, so they have to be there first.
  std::filesystem::create_directories(hosts.parent_path());
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // next check reads it.
  std::ofstream(hosts) << "203.0.113.7 youtube.com\n";
  const auto found = post(port(), "/invoke", R"({"cmd":"system_check","args":{}})");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.body, R"({"findings":[{"kind":"security","severe":true,"items":["Kaspersky"],"count":1},)"
                        R"({"kind":"hosts","severe":false,"items":["203.0.113.7 youtube.com"],"count":1}],)"
                        R"("repairs":["dns_flush","time_resync","winsock_reset"]})");
}

}  // namespace
