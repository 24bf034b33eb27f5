#include "desktop/net/lan_address.hpp"

#include <gtest/gtest.h>

#include "desktop/net/net_sockets.hpp"

namespace {

constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(RouteTable, TheDefaultRouteWithTheLowestMetricGivesTheGateway) {
  // 192.0.2.1 is 010200C0 and 198.51.100.1 is 016433C6 in the kernel's byte order.
  struct Case {
    std::string_view name;
    std::string rows;
    std::optional<std::string> expected;
  } cases[] = {
      {"one default route", "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "192.0.2.1"},
      {"the lower metric wins, in either order",
       "wlan0\t00000000\t016433C6\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.0.2.1"},
      {"a route that is down is skipped",
       "eth0\t00000000\t010200C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"
       "wlan0\t00000000\t016433C6\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "198.51.100.1"},
      {"only network routes", "eth0\t006433C6\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"a default route without a gateway (a tunnel)", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"a cut row", "eth0\t00000000\t010200C0\t0003\n", std::nullopt},
      {"a row that does not read", "eth0\t00000000\tzz0200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
      {"header only", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net::gateway_from_route_table(std::string(kHeader) + c.rows), c.expected);
  }
  EXPECT_EQ(net::gateway_from_route_table(""), std::nullopt);
}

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
