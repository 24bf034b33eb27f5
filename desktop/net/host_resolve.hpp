#pragma once
// The addresses of a location's servers, for the TUN bypass list: literals as they are, names
// resolved without the tunnel through the direct server's DNS-over-HTTPS twin, all at once.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/ip.hpp"
#include "core/routing/dns.hpp"

namespace net {

inline constexpr std::size_t kMaxBypassAddresses = 64;
inline constexpr auto kHostLookupTimeout = std::chrono::milliseconds(3000);

// Resolves one name through `upstream`: an A query and, when asked, an AAAA query together, each
// with the time-out; the addresses found (none on failure). The network's lookup lands with its
// own issue; callers pass it in.
using DnsLookup = std::function<boost::asio::awaitable<std::vector<ip::Address>>(
    dns::DnsServer upstream, std::string name, bool want_v6, std::chrono::milliseconds timeout)>;

// At most 64 distinct address texts, every IPv4 address before every IPv6 one, hosts in input
// order. Never fails: a host that does not resolve adds nothing, and a lookup that ends
// abnormally ends the wait with what had arrived.
boost::asio::awaitable<std::vector<std::string>> resolve_server_hosts(std::vector<std::string> hosts,
                                                                      dns::DnsServer direct_dns, bool want_v6,
                                                                      DnsLookup lookup);

}  // namespace net
