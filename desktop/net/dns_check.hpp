#pragma once
// Timed DNS checks: whether a DNS server answers, and how fast, asked straight or through the
// running engine's local SOCKS inbound; and the first answering direct server among the configured
// one and the built-in direct fallbacks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/routing/dns.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/waits.hpp"
#include "platform/base/clock.hpp"

namespace net {

// The one name every timed query asks for: public, and resolvable everywhere.
inline constexpr std::string_view kDnsCheckName = "example.com";

// Milliseconds of the round trip (never 0), or an error text: "bad_response", "timeout",
// "unsupported", the SOCKS5 dialog's texts, or the exchange's own.
using TimedQuery = std::expected<std::uint32_t, NetError>;

struct TimedQueryEnv {
  DnsEnv dns;
  std::shared_ptr<const platform::Clock> clock;  // the round trip's clock; never null
  std::shared_ptr<const Sleeper> sleeper;        // the tunnelled query's deadline; never null
};

// The program's: DNS over HTTPS on `blocking` (the runtime's pool), no test names, the round trip
// on `clock`, the deadline on a steady timer.
TimedQueryEnv program_timed_query_env(std::shared_ptr<const platform::Clock> clock,
                                      boost::asio::any_io_executor blocking);

// One A query for the check name straight to `server` by its kind, within t. A reply must answer
// the query with NOERROR or NXDOMAIN.
boost::asio::awaitable<TimedQuery> time_dns_query(std::chrono::milliseconds t, dns::DnsServer server,
                                                  TimedQueryEnv env);

// The same through the engine: TCP servers over a SOCKS5 CONNECT on 127.0.0.1 at the inbound's
// port, DNS-over-HTTPS servers through an HTTP client proxied by the inbound; a plain UDP server
// cannot be reached that way ("unsupported", nothing sent). All of it within t ("timeout").
boost::asio::awaitable<TimedQuery> time_dns_query_tunnel(std::chrono::milliseconds t, dns::DnsServer server,
                                                         LocalProxy proxy, TimedQueryEnv env);

}  // namespace net

namespace net {

inline constexpr auto kDirectCheckTimeout = std::chrono::milliseconds(2500);

// The primary, then each built-in preset for direct use that may be picked automatically, in
// table order, once each.
std::vector<dns::DnsServer> direct_check_candidates(const dns::DnsServer& primary);

using DnsQuery = std::function<boost::asio::awaitable<net::TimedQuery>(dns::DnsServer)>;

// Asks every candidate at once (`query`; the program's is time_dns_query with 2.5 s) and answers
// the first candidate in list order that answered, waiting for every earlier one to fail first,
// with its milliseconds; none when all fail or a query ends abnormally. The rest are cancelled.
boost::asio::awaitable<std::optional<std::pair<dns::DnsServer, std::uint32_t>>> check_dns_servers(
    dns::DnsServer primary, DnsQuery query);

}  // namespace net
