#pragma once
// Where the program's own sockets (DNS exchanges, the connectivity race) really dial. The program
// dials every address as it is; tests, and only tests, send the public addresses the program
// knows by heart to their loopback servers, and refuse every other address off the machine.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/ip.hpp"

namespace net {

struct Destinations {
  // "host:port" ("[v6]:port" for IPv6) -> the loopback address standing in for it.
  std::map<std::string, ip::SocketAddress> map;
  // "name:port" -> the loopback address standing in for what the name resolves to, for sockets
  // that resolve a name themselves.
  std::map<std::string, ip::SocketAddress> names;
  // Set by tests: an address neither mapped nor on loopback fails as unreachable.
  bool loopback_only = false;
};

// "1.1.1.1:443", "[2001:db8::1]:53".
std::string destination_key(const ip::SocketAddress& to);

// The address to dial for `to`; error: ENETUNREACH when tests keep sockets on loopback.
std::expected<ip::SocketAddress, std::error_code> dial_address(const Destinations& destinations,
                                                               const ip::SocketAddress& to);

// The stand-in for the name and port; none when the name is not one of `names`.
std::optional<ip::SocketAddress> named_destination(const Destinations& destinations, std::string_view name,
                                                   std::uint16_t port);

// The map as curl's connect-to entries ("host:port:connect-host:connect-port"), for clients that
// dial through curl.
std::vector<std::string> connect_to_entries(const Destinations& destinations);

}  // namespace net
