#pragma once
// The UDP quality check: STUN binding requests four times a second to a public STUN server,
// directly and through the engine's SOCKS5 UDP relay at the same time, answers matched by their
// transaction ids and graded for loss, delay and jitter.
//
// The interval, the wait for late answers and the limits run on the caller's clock and sleep, so
// tests drive them; the name of the STUN server is resolved by the caller's resolver.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/ip.hpp"
#include "core/checks/quality.hpp"
#include "core/checks/udp_probe.hpp"
#include "desktop/net/destinations.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/system_resolver.hpp"
#include "desktop/runtime/time_limit.hpp"
#include "platform/base/clock.hpp"

namespace measurements {

inline constexpr std::string_view kStunHost = "stun.l.google.com";
inline constexpr std::chrono::milliseconds kInterval{250};
inline constexpr std::chrono::milliseconds kLateAnswers{1500};
inline constexpr std::chrono::milliseconds kResolveLimit{5000};
inline constexpr std::chrono::milliseconds kProxyConnectLimit{3000};
inline constexpr std::chrono::milliseconds kReceiveRetry{20};

// The system resolver's answer for a name and port, in its order; empty when it fails.
using ResolveName =
    std::function<boost::asio::awaitable<std::vector<ip::SocketAddress>>(std::string host, std::uint16_t port)>;

struct UdpCheckEnv {
  std::shared_ptr<const platform::Clock> clock;  // send times and delays
  runtime::Sleep sleep;                          // the interval, the late answers, the limits
  ResolveName resolve;
  std::string stun_host{kStunHost};
  std::uint16_t stun_port = udpcheck::kStunPort;
};

// The program's resolver for the STUN server: a name `destinations` stands in for goes to its
// stand-in, an address as `destinations` dials it, any other name to the system resolver, its
// answers as `destinations` dials them. Where tests keep sockets on loopback, no other name is
// looked up at all.
ResolveName destination_resolver(net::SystemResolveEnv system, net::Destinations destinations);

// What the udp_check command runs over, registered with the application handle, and the flag that
// keeps a second check from starting while one runs.
struct UdpChecks {
  UdpCheckEnv env;
  std::atomic<bool> busy{false};
};

// Requests sent directly to the STUN server's first IPv4 address. A name that gives no address
// within 5 s loses every request; none (not measured) when the name has IPv6 addresses only or
// the socket cannot be set up.
boost::asio::awaitable<std::optional<quality::UdpStats>> direct_line(std::uint32_t requests, UdpCheckEnv env);

// Requests sent through the inbound's UDP relay, the name resolved by the engine. Error:
// "proxy" (the inbound unusable) or "udp_unsupported" (ASSOCIATE refused).
boost::asio::awaitable<std::expected<quality::UdpStats, std::string>> tunnel_line(std::uint32_t requests,
                                                                                  net::LocalProxy proxy,
                                                                                  UdpCheckEnv env);

// Both lines at once for the clamped seconds; without an inbound (not connected) the tunnel line
// is "not_connected".
boost::asio::awaitable<udpcheck::UdpCheckReport> run_udp_check(std::uint32_t seconds,
                                                               std::optional<net::LocalProxy> proxy, UdpCheckEnv env);

}  // namespace measurements
