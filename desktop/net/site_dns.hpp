#pragma once
// The site check's lookup: the system resolver's addresses for the site on port 443, and whether
// they look like a stub or a private answer given in place of the real one.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/checks/site_input.hpp"
#include "desktop/net/system_resolver.hpp"

namespace net {

enum class DnsSuspicion { stub, private_ };

// "stub", "private".
std::string_view suspicion_code(DnsSuspicion suspicion);

struct SiteDns {
  std::vector<std::string> ips;      // distinct, in the resolver's order
  std::optional<std::string> error;  // "timeout", "not_found"
  std::optional<DnsSuspicion> suspicion;
  bool via_tunnel = false;  // the lookup went through the tunnel (TUN mode)
  bool operator==(const SiteDns&) const = default;
};

inline constexpr std::chrono::seconds kDnsTimeout{5};

// None for a name under a local suffix (".lan", ".home.arpa", ...); stub when an address is
// 0.0.0.0, in 127.0.0.0/8, :: or ::1; private when one is in a reserved block; else none.
std::optional<DnsSuspicion> dns_suspicion(std::string_view host, std::span<const std::string> ips);

// An address host is its own answer. A name is looked up for port 443 at most `timeout`:
// "timeout" past it, "not_found" on any failure or an answer without addresses.
boost::asio::awaitable<SiteDns> site_dns(net::SystemResolveEnv env, sitecheck::SiteHost host, bool via_tunnel,
                                         std::chrono::milliseconds timeout = kDnsTimeout);

}  // namespace net
