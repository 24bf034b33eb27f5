/*
 * Finds the machine's IPv4 gateway as text. The best route to the probe is tried first, and the
 * whole table is scanned only when that gives no usable hop.
 */
#include "desktop/net/default_gateway.hpp"

namespace net {

bool usable_next_hop(const platform::Ipv4& hop) {
  if (hop == platform::Ipv4{}) return false;
  if (hop[0] == 127) return false;
  return !(hop[0] == 198 && hop[1] == 19 && hop[2] == 86 && hop[3] < 4);
}

std::optional<std::string> default_gateway(const platform::RouteTable& table, const platform::Ipv4& probe) {
  const auto best = table.best_route(probe);
  if (best && usable_next_hop(best->next_hop)) return platform::ipv4_text(best->next_hop);
  const auto rows = table.routes();
  if (!rows) return std::nullopt;
  const platform::Ipv4Route* pick = nullptr;
  for (const platform::Ipv4Route& row : *rows) {
    if (row.destination != platform::Ipv4{} || row.mask != platform::Ipv4{}) continue;
    if (!usable_next_hop(row.next_hop)) continue;
    if (best && row.interface == best->interface) continue;
    // With metrics 25, 10 and 10 the second row wins, as the strict comparison keeps the earlier
    // of equals.
    if (!pick || row.metric < pick->metric) pick = &row;
  }
  if (!pick) return std::nullopt;
  return platform::ipv4_text(pick->next_hop);
}

std::optional<std::string> default_gateway() { return default_gateway(platform::SystemRouteTable{}); }

}  // namespace net
