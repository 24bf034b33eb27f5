#pragma once
// Whether the network outside the tunnel still works: a dead tunnel on a live network is
// repaired, a dead network is waited out. Checks run at once and the first success decides.
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/model/engine_types.hpp"
#include "desktop/net/dns_exchange.hpp"

namespace net {

// The public addresses the race asks besides the connection's own; tests map them to loopback.
inline constexpr std::string_view kRaceTcpTargets[] = {"77.88.8.8:53", "1.1.1.1:443"};
inline constexpr std::string_view kRaceDnsServers[] = {"77.88.8.8", "1.1.1.1"};
// A name every working resolver answers.
inline constexpr std::string_view kRaceHostName = "ya.ru";
inline constexpr std::chrono::milliseconds kRaceCheckTimeout{3000};

struct RaceEnv {
  net::DnsEnv dns;  // its destinations also steer the TCP checks
  std::chrono::milliseconds check_timeout = kRaceCheckTimeout;
};

// A node given by name that resolves through the direct DNS server answers true at once.
// Otherwise, in `tun`: DNS checks (the direct server, then the two public ones) and, only when
// all fail, TCP checks of the node when the engine reaches it around the tunnel; in
// `system_proxy`: TCP checks of the node, of the direct DNS server when it is an address, and of
// the two public targets. Every check is 3 s; a check that fails abnormally counts as failed.
// The request is taken by value: the race may outlive the caller's copy.
boost::asio::awaitable<bool> connectivity_race(engine_types::ConnectRequest request, RaceEnv env);

}  // namespace net
