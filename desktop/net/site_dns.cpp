/*
 * Looks up a site's addresses and judges whether the answer looks faked. site_dns runs the
 * resolver's blocking call on the runtime's pool, waits for it at most the time-out, turns the
 * addresses into distinct texts and hands them to dns_suspicion. That function parses the texts
 * back and compares them first with the stub addresses and then with the reserved blocks. A lookup
 * that fails leaves the error set and the address list empty, and no suspicion is formed.
 */
#include "desktop/net/site_dns.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/ip.hpp"
#include "core/checks/geodata.hpp"
#include "core/checks/routecheck.hpp"
#include "desktop/runtime/runtime.hpp"

namespace net {
namespace {

constexpr std::array<std::string_view, 9> kLocalSuffixes = {
    ".local", ".lan", ".home", ".internal", ".localhost", ".localdomain", ".home.arpa", ".corp", ".intranet"};

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
ip::Address unmapped(ip::Address a) {
  if (!a.v6) return a;
  const bool mapped = std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      a.bytes[10] == 0xff && a.bytes[11] == 0xff;
  if (!mapped) return a;
  ip::Address v4;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

bool stub_address(const ip::Address& address) {
  const ip::Address a = unmapped(address);
  if (!a.v6) return (a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0) || a.bytes[0] == 127;
  const bool high_zero = std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; });
  return high_zero && (a.bytes[15] == 0 || a.bytes[15] == 1);
}

}  // namespace

std::string_view suspicion_code(DnsSuspicion suspicion) { return suspicion == DnsSuspicion::stub ? "stub" : "private"; }

std::optional<DnsSuspicion> dns_suspicion(std::string_view host, std::span<const std::string> ips) {
  for (std::string_view suffix : kLocalSuffixes)
    if (host.ends_with(suffix)) return std::nullopt;
  std::vector<ip::Address> addresses;
  for (const std::string& text : ips)
    if (auto a = ip::parse_address(text)) addresses.push_back(*a);
  if (std::any_of(addresses.begin(), addresses.end(), stub_address)) return DnsSuspicion::stub;
  const auto reserved = routecheck::reserved_cidrs();
  for (const ip::Address& a : addresses)
    for (const geodata::CidrBlock& block : reserved)
      if (geodata::cidr_contains_ip(block, a)) return DnsSuspicion::private_;
  return std::nullopt;
}

boost::asio::awaitable<SiteDns> site_dns(net::SystemResolveEnv env, sitecheck::SiteHost host, bool via_tunnel,
                                         std::chrono::milliseconds timeout) {
  SiteDns out;
  if (host.is_ip) {
    out.ips.push_back(host.host);
    co_return out;
  }
  out.via_tunnel = via_tunnel;
  if (env.rt == nullptr || !env.resolver) {
    out.error = "not_found";
    co_return out;
  }
  auto job = runtime::run_blocking(
      *env.rt, [resolver = env.resolver, name = host.host] { return resolver->resolve(name, 443); });
  auto found = co_await runtime::within(timeout, std::move(env.sleep), std::move(job));
  if (!found) {
    out.error = "timeout";
    co_return out;
  }
  // Three layers lie under the time limit: the job itself, the resolver's result and its list.
  // Each must be tested before the next is dereferenced.
  if (!*found || !**found || (**found)->empty()) {
    out.error = "not_found";
    co_return out;
  }
  for (const ip::SocketAddress& a : ***found) {
    std::string text = ip::to_string(a.address);
    if (std::find(out.ips.begin(), out.ips.end(), text) == out.ips.end()) out.ips.push_back(std::move(text));
  }
  out.suspicion = dns_suspicion(host.host, out.ips);
  co_return out;
}

}  // namespace net
