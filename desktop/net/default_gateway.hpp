#pragma once
// The default IPv4 gateway the speed diagnosis pings and the LAN address faces: the route toward
// a public address, and when that route leads into the program's own tunnel, the machine's other
// default routes.
#include <optional>
#include <string>

#include "platform/system/route_table.hpp"

namespace net {

// Only the route to it is looked up; nothing is sent there.
inline constexpr platform::Ipv4 kRouteProbe{8, 8, 8, 8};

// Not 0.0.0.0, not 127.x and not inside 198.19.86.0/30 (the program's TUN adapter).
bool usable_next_hop(const platform::Ipv4& hop);

// Blocking: the best route's next hop toward `probe` when usable; else, among the default routes
// with a usable next hop (those on the best route's interface left out when there is one), the
// lowest first metric, the first on ties; none otherwise.
std::optional<std::string> default_gateway(const platform::RouteTable& table,
                                           const platform::Ipv4& probe = kRouteProbe);

// The same over the machine's table.
std::optional<std::string> default_gateway();

}  // namespace net
