#pragma once
// The machine's IPv4 route table: its rows and the route the system would pick toward an address.
// Linux reads /proc/net/route; the best route is picked from those rows the way the kernel picks
// among them (longest prefix, then lowest metric, then the first listed).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Ipv4 = std::array<std::uint8_t, 4>;

struct Ipv4Route {
  Ipv4 destination{};
  Ipv4 mask{};
  Ipv4 next_hop{};  // 0.0.0.0: on-link, no gateway
  std::string interface;
  std::uint32_t metric = 0;  // the first metric
  bool operator==(const Ipv4Route&) const = default;
};

struct BestRoute {
  Ipv4 next_hop{};
  std::string interface;
  bool operator==(const BestRoute&) const = default;
};

// The rows of /proc/net/route's text that are up, in the file's order. Rows that do not read are
// passed over; a route without the gateway flag has the next hop 0.0.0.0.
std::vector<Ipv4Route> routes_from_proc_text(std::string_view text);

// The row that carries traffic to `to`: the longest matching prefix, then the lowest metric, then
// the first listed; none when no row matches.
std::optional<BestRoute> pick_best_route(const std::vector<Ipv4Route>& rows, const Ipv4& to);

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // Blocking: the route toward `to`; none when the table cannot be read or has none.
  virtual std::optional<BestRoute> best_route(const Ipv4& to) const = 0;
  // Blocking: every IPv4 row; none when the table cannot be read.
  virtual std::optional<std::vector<Ipv4Route>> routes() const = 0;
};

// The machine's table.
class SystemRouteTable final : public RouteTable {
 public:
  std::optional<BestRoute> best_route(const Ipv4& to) const override;
  std::optional<std::vector<Ipv4Route>> routes() const override;
};

// "192.0.2.1".
std::string ipv4_text(const Ipv4& address);

}  // namespace platform
