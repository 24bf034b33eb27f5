#pragma once
// The speed diagnosis's own pieces: which server it measures, the median of a series, how a speed
// reads in the log, and the direct DNS server's timing.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/checks/speed_measurements.hpp"
#include "core/model/node.hpp"
#include "core/routing/dns.hpp"
#include "desktop/net/dns_check.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "platform/base/clock.hpp"

namespace speedtest {

// The server the diagnosis measures. `udp_only`: timed with ICMP echoes, not TCP connects.
struct SpeedTarget {
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  bool udp_only = false;
  bool operator==(const SpeedTarget&) const = default;
};

// Protocols and transports that carry no TCP to connect to.
bool is_udp_only(const Node& node);

// The connected location when there is one, else the selected one, else the member of the
// automatic pool with the lowest latest ping (none ranks last, the first wins ties); none for an
// empty list.
std::optional<SpeedTarget> choose_target(const std::vector<Node>& nodes, const std::optional<std::string>& connected_id,
                                         const std::optional<std::string>& selected_id,
                                         const std::map<std::string, std::optional<std::uint32_t>>& pings);

// The element at half the length of the sorted list (the upper middle for an even length).
std::optional<std::uint32_t> median_ms(std::vector<std::uint32_t> values);

// "12.3 Мбит/с" for 12,345,678 bit/s; "—" without a speed.
std::string format_mbps(std::optional<std::uint64_t> bps);

// Up to three queries one after another (the program's: net::time_dns_query with 2 s): the median
// of the successes; the first error only without one. A failure before any success ends the
// series.
boost::asio::awaitable<DnsSample> time_direct_dns(dns::DnsServer server, std::string text, net::DnsQuery query);

struct DirectDnsProbes {
  net::DnsQuery timed;  // one query of the series
  net::DnsQuery check;  // one query of the search for a working server (2.5 s)
  std::function<std::string(const dns::DnsServer&)> text_of;
};

// The settings' direct server timed; a text that is no direct server gives the parser's code. With
// `auto_switch` and no answer, the first working server the search finds, when it is another one,
// is timed instead under its own text.
boost::asio::awaitable<DnsSample> measure_direct_dns(std::string direct, bool auto_switch, DirectDnsProbes probes);

// One probe through the engine (the program's: net::proxied_probe).
using TunnelProbe = std::function<boost::asio::awaitable<net::ProbeOutcome>(net::ProbeRequest)>;

inline constexpr std::int64_t kTunnelBudgetMs = 6000;
inline constexpr std::int64_t kTunnelMinLeftMs = 300;
inline constexpr std::int64_t kTunnelProbeMaxMs = 3000;

// Three GET probes of `url` one after another within 6 s, each warm (its second request over the
// first's connection counts) with half the time left, at most 3 s; under 300 ms left, a failed
// sample without a probe.
boost::asio::awaitable<PingStats> measure_tunnel(net::LocalProxy proxy, std::string url, TunnelProbe probe,
                                                 std::shared_ptr<const platform::Clock> clock);

}  // namespace speedtest
