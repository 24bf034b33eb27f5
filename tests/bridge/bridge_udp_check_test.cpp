// The real udp_check through the test bridge, its STUN server's name sent by the bridge's door to
// a loopback responder.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bridge/http_client.hpp"
#include "bridge/suite_bridge.hpp"
#include "core/base/json/json.hpp"
#include "desktop/measurements/udp_check.hpp"
#include "support/paths.hpp"
#include "support/stun_responder.hpp"
#include "support/temp_dir.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace {

using bridge_test::post;

class BridgeUdpCheck : public bridge_test::SuiteBridge<false> {
 protected:
  static void SetUpTestSuite() {
    stun_ = new test_support::StunResponder();
    bridge::Door door;
    door.endpoints[std::string(measurements::kStunHost) + ":3478"] = stun_->port();
    start({}, false, std::move(door));
  }
  static void TearDownTestSuite() {
    SuiteBridge::TearDownTestSuite();
    delete stun_;
  }

  static inline test_support::StunResponder* stun_ = nullptr;
};

TEST_F(BridgeUdpCheck, NotConnectedTheDirectLineRunsAgainstTheStandIn) {
  const auto reply = post(bridge_->port(), "/invoke", R"({"cmd":"udp_check","args":{"seconds":3}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = json::Value::parse(reply.body);
  ASSERT_TRUE(answer["direct"].is_object()) << reply.body;
  EXPECT_EQ(answer["direct"]["sent"], 20);
  EXPECT_TRUE(answer["vpn"].is_null());
  EXPECT_EQ(answer["vpnError"], "not_connected");
  EXPECT_EQ(answer["seconds"], 5);
  // Each request a Binding Request of its own id, all of them at the stand-in.
  const auto requests = stun_->received();
  ASSERT_EQ(requests.size(), 20u);
  std::set<std::vector<std::uint8_t>> ids;
  for (const auto& r : requests) {
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.begin() + 8),
              (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    ids.emplace(r.begin() + 8, r.end());
  }
  EXPECT_EQ(ids.size(), 20u);
}

}  // namespace
