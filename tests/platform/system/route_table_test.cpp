/*
 * Checks the reading of the kernel's IPv4 route table, the choice of a route for an address and
 * the dotted text of an address. The first test feeds raw text to the parser, while the second
 * builds its rows by hand, so a parsing mistake cannot hide a mistake in the choice. The two steps
 * share one rule: rows stay in file order, because the first row wins a tie.
 */
#include "platform/system/route_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Ipv4;
using platform::Ipv4Route;

constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(RouteRows, EachRowThatIsUpIsRead) {
  // 192.0.2.1 is 010200C0 and 198.51.100.0 is 006433C6 in the kernel's byte order.
  struct Case {
    std::string_view name;
    std::string rows;
    // Empty for a row that is down, cut short or malformed: such a row yields no route at all, not
    // one with zeros in the bad fields.
    std::vector<Ipv4Route> expected;
  } cases[] = {
      {"a default route through a gateway",
       "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       {{.destination = {}, .mask = {}, .next_hop = {192, 0, 2, 1}, .interface = "eth0", .metric = 100}}},
      {"a network route on the link, after it in file order",
       "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "wlan0\t006433C6\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n",
       {{.destination = {}, .mask = {}, .next_hop = {192, 0, 2, 1}, .interface = "eth0", .metric = 100},
        {.destination = {198, 51, 100, 0},
         .mask = {255, 255, 255, 0},
         .next_hop = {},
         .interface = "wlan0",
         .metric = 600}}},
      {"without the gateway flag the next hop is none",
       "eth0\t00000000\t010200C0\t0001\t0\t0\t100\t00000000\t0\t0\t0\n",
       {{.destination = {}, .mask = {}, .next_hop = {}, .interface = "eth0", .metric = 100}}},
      {"a route that is down", "eth0\t00000000\t010200C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", {}},
      {"a cut row", "eth0\t00000000\t010200C0\t0003\n", {}},
      {"a row that does not read", "eth0\t00000000\tzz0200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", {}},
      {"a metric that does not read", "eth0\t00000000\t010200C0\t0003\t0\t0\t-1\t00000000\t0\t0\t0\n", {}},
      {"header only", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::routes_from_proc_text(std::string(kHeader) + c.rows), c.expected);
  }
  // Without even a header line the result is still an empty list.
  EXPECT_EQ(platform::routes_from_proc_text(""), std::vector<Ipv4Route>{});
}

TEST(RouteRows, TheBestRouteIsTheLongestPrefixThenTheLowestMetricThenTheFirst) {
  // A zero mask holds every address with a prefix of length 0, so any matching row with a longer
  // mask beats it.
  const Ipv4Route wide{.destination = {}, .mask = {}, .next_hop = {192, 0, 2, 1}, .interface = "eth0", .metric = 100};
  const Ipv4Route wide_cheap{
      .destination = {}, .mask = {}, .next_hop = {192, 0, 2, 2}, .interface = "wlan0", .metric = 50};
  const Ipv4Route wide_same{
      .destination = {}, .mask = {}, .next_hop = {192, 0, 2, 3}, .interface = "eth1", .metric = 100};
  const Ipv4Route half{
      .destination = {0, 0, 0, 0}, .mask = {128, 0, 0, 0}, .next_hop = {}, .interface = "tun0", .metric = 900};
  // Metric 0 would win any comparison of metrics, but 8 & 255 is 8 and not 10, so the row must be
  // ruled out before metrics count.
  const Ipv4Route other_net{
      .destination = {10, 0, 0, 0}, .mask = {255, 0, 0, 0}, .next_hop = {}, .interface = "eth2", .metric = 0};
  struct Case {
    std::string_view name;
    std::vector<Ipv4Route> rows;
    Ipv4 to;
    // No value means that no row holds the address; a next hop of zeros is a found route without a
    // gateway.
    std::optional<platform::BestRoute> expected;
  } cases[] = {
      {"the only default route", {wide}, {8, 8, 8, 8}, platform::BestRoute{{192, 0, 2, 1}, "eth0"}},
      {"the lower metric", {wide, wide_cheap}, {8, 8, 8, 8}, platform::BestRoute{{192, 0, 2, 2}, "wlan0"}},
      {"the first on equal metrics", {wide, wide_same}, {8, 8, 8, 8}, platform::BestRoute{{192, 0, 2, 1}, "eth0"}},
      {"a longer prefix before a lower metric", {wide_cheap, half}, {8, 8, 8, 8}, platform::BestRoute{{}, "tun0"}},
      {"a prefix that does not hold the address",
       {wide, half},
       {200, 1, 1, 1},
       platform::BestRoute{{192, 0, 2, 1}, "eth0"}},
      {"no row holds it", {other_net}, {8, 8, 8, 8}, std::nullopt},
      {"no rows", {}, {8, 8, 8, 8}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::pick_best_route(c.rows, c.to), c.expected);
  }
}

TEST(RouteRows, AddressesReadAsDottedQuads) {
  EXPECT_EQ(platform::ipv4_text({192, 168, 1, 1}), "192.168.1.1");
  EXPECT_EQ(platform::ipv4_text({}), "0.0.0.0");
  EXPECT_EQ(platform::ipv4_text({255, 255, 255, 255}), "255.255.255.255");
}

}  // namespace
