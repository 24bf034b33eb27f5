#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "core/base/ip.hpp"
#include "desktop/net/destinations.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace {

// The parse result is dereferenced unchecked, so the address must be a valid literal; IPv6 is
// written here without brackets, unlike in the endpoint keys.
ip::SocketAddress at(const char* address, std::uint16_t port) { return {*ip::parse_address(address), port}; }

TEST(BridgeDoor, MapsTheTestsEndpointsAndRefusesEveryOtherAddressOffTheMachine) {
  bridge::Door door;
  door.endpoints = {{"1.1.1.1:443", 4001}, {"[2606:4700::1111]:53", 4002}, {"www.gstatic.com:80", 4003}};
  door.ca_file = "/tmp/test-ca.pem";
  const net::DnsEnv env = bridge::door_env(door);

  struct Case {
    const char* what;
    ip::SocketAddress to;
    std::optional<ip::SocketAddress> dialled;  // none: refused
  };
  const Case cases[] = {
      {"a mapped address", at("1.1.1.1", 443), at("127.0.0.1", 4001)},
      {"a mapped IPv6 address", at("2606:4700::1111", 53), at("127.0.0.1", 4002)},
      {"the same address on another port", at("1.1.1.1", 80), std::nullopt},
      {"an address the test does not stand in for", at("77.88.8.8", 53), std::nullopt},
      {"a documentation address", at("203.0.113.11", 443), std::nullopt},
      {"loopback as it is", at("127.0.0.1", 9), at("127.0.0.1", 9)},
      {"IPv6 loopback as it is", at("::1", 9), at("::1", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dialled = net::dial_address(env.destinations, c.to);
    if (c.dialled) {
      ASSERT_TRUE(dialled);
      EXPECT_EQ(*dialled, *c.dialled);
    } else {
      // Stops the case when an address was let through, because error() may be read only from a
      // result without a value.
      ASSERT_FALSE(dialled);
      EXPECT_EQ(dialled.error(), std::make_error_code(std::errc::network_unreachable));
    }
  }
  // Names reach curl's clients as connect-to entries, with the test's authority.
  EXPECT_EQ(env.http.connect_to,
            (std::vector<std::string>{"1.1.1.1:443:127.0.0.1:4001", "[2606:4700::1111]:53:127.0.0.1:4002",
                                      "www.gstatic.com:80:127.0.0.1:4003"}));
  EXPECT_EQ(env.http.ca_file, "/tmp/test-ca.pem");
  // Names stand in for what they resolve to, on their port only; addresses are no names.
  EXPECT_EQ(net::named_destination(env.destinations, "www.gstatic.com", 80), at("127.0.0.1", 4003));
  // The map lists this name on port 80 alone, so port 443 finds nothing.
  EXPECT_EQ(net::named_destination(env.destinations, "www.gstatic.com", 443), std::nullopt);
  EXPECT_EQ(net::named_destination(env.destinations, "1.1.1.1", 443), std::nullopt);
}

TEST(BridgeDoor, WithoutEndpointsEveryAddressOffTheMachineIsRefused) {
  const net::DnsEnv env = bridge::door_env({});
  EXPECT_FALSE(net::dial_address(env.destinations, at("1.1.1.1", 443)));
  EXPECT_TRUE(net::dial_address(env.destinations, at("127.0.0.1", 443)));
  EXPECT_TRUE(env.http.connect_to.empty());
  EXPECT_FALSE(env.http.ca_file);
}

TEST(BridgeDoor, ReadsAnEndpointOfTheCommandLine) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::uint16_t>> endpoint;
  };
  // Both ports must lie in 1 to 65535: 0 is refused on either side of the equals sign, and 65536
  // is one more than the 16-bit result can hold. A missing port, a missing target or an empty host
  // yields no endpoint.
  const Case cases[] = {
      {"www.gstatic.com:80=4001", std::pair<std::string, std::uint16_t>("www.gstatic.com:80", 4001)},
      {"[2606:4700::1111]:53=4002", std::pair<std::string, std::uint16_t>("[2606:4700::1111]:53", 4002)},
      {"1.1.1.1:443", std::nullopt},
      {"1.1.1.1=4001", std::nullopt},
      {"1.1.1.1:443=0", std::nullopt},
      {"1.1.1.1:0=4001", std::nullopt},
      {"1.1.1.1:443=65536", std::nullopt},
      {":443=4001", std::nullopt},
      {"1.1.1.1:443=x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bridge::parse_door_endpoint(c.text), c.endpoint);
  }
}

}  // namespace
