/*
 * Checks how the gateway address is chosen from an IPv4 route table: it comes back as text, or as
 * nullopt when no route qualifies. FedRoutes stands in for the system's table and remembers which
 * destinations were looked up. The first test feeds it kernel-style text through the parser and
 * lets the best route be picked from those same rows. The second scripts the best route apart from
 * the rows, to reach the fallback over the other default routes. Both build a fresh table for each
 * case.
 */
#include "desktop/net/default_gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Ipv4;
using platform::Ipv4Route;

// The rows a test feeds; the best route is scripted apart (the system's own lookup), else picked
// from the rows.
class FedRoutes final : public platform::RouteTable {
 public:
  // Nullopt stands for a table that cannot be read; an empty vector is a table that was read and
  // holds no routes.
  std::optional<std::vector<Ipv4Route>> rows;
  // The outer optional tells whether the lookup is scripted, the inner one what it found. Outer
  // empty falls back to the rows; outer set around an empty inner one means that the lookup found
  // no route.
  std::optional<std::optional<platform::BestRoute>> scripted_best;
  // Mutable because best_route is const and still has to record its argument.
  mutable std::vector<Ipv4> asked;

  std::optional<platform::BestRoute> best_route(const Ipv4& to) const override {
    asked.push_back(to);
    if (scripted_best) return *scripted_best;
    if (!rows) return std::nullopt;
    return platform::pick_best_route(*rows, to);
  }
  std::optional<std::vector<Ipv4Route>> routes() const override { return rows; }
};

// An all-zero destination and mask match every address, which is what makes the route a default
// one.
Ipv4Route default_route(Ipv4 hop, std::string interface, std::uint32_t metric) {
  return {.destination = {}, .mask = {}, .next_hop = hop, .interface = std::move(interface), .metric = metric};
}

constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// In the flags column 1 means up and 2 means that the hop is a gateway, so 0003 is usable and 0002
// is down. scripted_best stays unset, so the rows also decide the best route.
TEST(DefaultGateway, TheDefaultRouteWithTheLowestMetricGivesTheGateway) {
  // Linux's table text as the machine reads it: 192.0.2.1 is 010200C0 and 198.51.100.1 is
  // 016433C6 in the kernel's byte order.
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
      {"a tunnel's default route before the gateway's",
       "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.0.2.1"},
      {"a cut row", "eth0\t00000000\t010200C0\t0003\n", std::nullopt},
      {"a row that does not read", "eth0\t00000000\tzz0200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
      {"header only", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedRoutes table;
    table.rows = platform::routes_from_proc_text(std::string(kHeader) + c.rows);
    EXPECT_EQ(net::default_gateway(table), c.expected);
  }
}

TEST(DefaultGateway, TheBestRouteFirstThenTheOtherDefaultRoutes) {
  const platform::BestRoute via_home{{192, 168, 1, 1}, "eth0"};
  const platform::BestRoute into_tun{{198, 19, 86, 1}, "tun0"};
  struct Case {
    std::string_view name;
    std::optional<platform::BestRoute> best;
    std::optional<std::vector<Ipv4Route>> rows;
    std::optional<std::string> expected;
  } cases[] = {
      {"the best route's gateway", via_home, std::vector<Ipv4Route>{default_route({10, 0, 0, 1}, "wlan0", 1)},
       "192.168.1.1"},
      {"into the tunnel: the lowest metric off its interface", into_tun,
       std::vector<Ipv4Route>{default_route({198, 19, 86, 2}, "tun0", 0), default_route({10, 0, 0, 1}, "wlan0", 50),
                              default_route({192, 168, 1, 1}, "eth0", 20)},
       "192.168.1.1"},
      {"into the tunnel: the first on equal metrics", into_tun,
       std::vector<Ipv4Route>{default_route({10, 0, 0, 1}, "wlan0", 20), default_route({192, 168, 1, 1}, "eth0", 20)},
       "10.0.0.1"},
      {"the tunnel's interface is left out even with a usable hop", into_tun,
       std::vector<Ipv4Route>{default_route({10, 9, 9, 9}, "tun0", 0), default_route({10, 0, 0, 1}, "wlan0", 50)},
       "10.0.0.1"},
      {"network routes are not default routes", into_tun,
       std::vector<Ipv4Route>{{.destination = {0, 0, 0, 0},
                               .mask = {128, 0, 0, 0},
                               .next_hop = {10, 0, 0, 1},
                               .interface = "wlan0",
                               .metric = 0}},
       std::nullopt},
      {"0.0.0.0 and 127.x never count", into_tun,
       std::vector<Ipv4Route>{default_route({}, "wlan0", 0), default_route({127, 0, 0, 1}, "lo", 0),
                              default_route({198, 19, 86, 3}, "eth1", 0), default_route({192, 168, 1, 1}, "eth0", 90)},
       "192.168.1.1"},
      {"just past the tunnel's network counts", into_tun,
       std::vector<Ipv4Route>{default_route({198, 19, 86, 4}, "eth0", 90)}, "198.19.86.4"},
      {"a best route on the link: the other default routes", platform::BestRoute{{}, "ppp0"},
       std::vector<Ipv4Route>{default_route({192, 168, 1, 1}, "eth0", 90)}, "192.168.1.1"},
      {"a best route of 127.x", platform::BestRoute{{127, 0, 0, 1}, "lo"},
       std::vector<Ipv4Route>{default_route({192, 168, 1, 1}, "eth0", 90)}, "192.168.1.1"},
      {"no best route: every default route", std::nullopt,
       std::vector<Ipv4Route>{default_route({10, 0, 0, 1}, "wlan0", 50), default_route({192, 168, 1, 1}, "eth0", 20)},
       "192.168.1.1"},
      {"no usable route", into_tun, std::vector<Ipv4Route>{default_route({198, 19, 86, 2}, "tun0", 0)}, std::nullopt},
      {"a table that cannot be read", into_tun, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedRoutes table;
    table.rows = c.rows;
    // c.best is itself an optional, so this assignment sets the outer one in every case: the case
    // without a best route scripts "no route found" and does not fall back to the rows.
    table.scripted_best = c.best;
    EXPECT_EQ(net::default_gateway(table), c.expected);
    // One lookup is expected, for the probe address, even where the best route is rejected and the
    // rows decide.
    EXPECT_EQ(table.asked, std::vector<Ipv4>{net::kRouteProbe});
  }
}

}  // namespace
