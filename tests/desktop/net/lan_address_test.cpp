/*
 * Checks which addresses count as a LAN address and how one is found. private_ipv4 is tried as a
 * text filter over a table, and the route probe is run for real, but only toward loopback or text
 * it must refuse. lan_address then runs with a fixed gateway, so the machine's own network does
 * not decide the outcome.
 */
#include "desktop/net/lan_address.hpp"

#include <gtest/gtest.h>

#include "desktop/net/net_sockets.hpp"

namespace {

TEST(LanAddress, OnlyPrivateIpv4AddressesCount) {
  struct Case {
    std::string_view address;
    bool lan;
  } cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.0.1", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.167.1.1", false},
      {"192.169.0.1", false},
      {"100.64.0.2", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"203.0.113.9", false},
      {"fd00::1", false},
      {"::ffff:10.0.0.1", false},
      {"10.1.2", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(net::private_ipv4(c.address), c.lan ? std::optional<std::string>(c.address) : std::nullopt);
  }
}

// A gateway on loopback, the route probe the system's.
struct LoopbackGateway final : net::LanSeams {
  std::optional<std::string> default_gateway() const override { return "127.0.0.1"; }
  std::expected<std::string, std::error_code> local_address_toward(std::string_view gateway) const override {
    return net::SystemLanSeams().local_address_toward(gateway);
  }
};

TEST(LanAddress, TheRealRouteProbeOnLoopbackFindsLoopbackAndSoNoLanAddress) {
  EXPECT_EQ(net::local_address_toward("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(net::lan_address(LoopbackGateway{}), std::nullopt);
}

TEST(LanAddress, TheRouteProbeRefusesWhatIsNotAnIpv4Literal) {
  for (std::string_view host : {"", "localhost", "::1", "256.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(net::local_address_toward(host));
  }
}

}  // namespace
