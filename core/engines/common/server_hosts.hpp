#pragma once
// Server hosts of a node, beside the routing check: the hosts a server record makes the engine
// dial (for the DNS and routing entries about the servers themselves) and those reached at a
// fixed address rather than through a front.
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/node.hpp"

namespace server_hosts {

// The node's address, balancer members, proxy extra outbounds, WireGuard peers and xhttp download
// hosts; each text once, at its first place.
std::vector<std::string> list_server_hosts(const Node& node);
// The hosts above that no HTTP-family transport (without REALITY or a dialer proxy) fronts.
std::vector<std::string> list_direct_server_hosts(const Node& node);
// "reality" (any case) as the stream's security or as that of an xhttp download setting.
bool uses_reality_security(const json::Value& outbound);

}  // namespace server_hosts
