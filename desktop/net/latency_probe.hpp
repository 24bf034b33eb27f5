#pragma once
// The direct latency of one server: the time to open a TCP connection to it, or of one ICMP echo.
// A probe never fails: it yields a delay or none.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/ip.hpp"
#include "core/routing/dns.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/system_resolver.hpp"
#include "desktop/runtime/async_permits.hpp"
#include "desktop/runtime/time_limit.hpp"
#include "platform/system/icmp.hpp"

namespace runtime {
class Runtime;
}

namespace net {

// At most this many probes of one batch resolve or measure at the same moment.
inline constexpr std::size_t kLatencyProbePermits = 16;
// A name's lookup through the direct server waits at most this long (or the time-out when shorter).
inline constexpr auto kProbeDnsLimit = std::chrono::milliseconds(2000);

struct LatencyProbe {
  std::string key;  // handed back with the result
  std::string host;
  std::uint16_t port = 0;  // unused by the echo
  bool icmp = false;
  std::chrono::milliseconds timeout{0};
  std::shared_ptr<const dns::DnsServer> dns;          // names go through it first when set
  std::shared_ptr<runtime::AsyncPermits> permits;  // the batch's; always set
};

struct LatencyResult {
  std::string key;
  std::optional<std::uint32_t> ms;  // never 0
  bool operator==(const LatencyResult&) const = default;
};

// What the probes reach the network through.
struct LatencyEnv {
  runtime::Runtime* rt = nullptr;                   // its blocking pool: echoes and the system resolver
  std::shared_ptr<const platform::IcmpEcho> icmp;  // none: every echo fails
  std::shared_ptr<const SystemResolver> resolver;  // none: the system resolver finds nothing
  DnsEnv dns;                                      // the direct server's lookups; tests: their dials
  runtime::Sleep sleep;                            // the limits' clock; never empty
};

// The program's: the system's ICMP and getaddrinfo, steady timers.
LatencyEnv program_latency_env(runtime::Runtime& rt);

// Blocking: one echo through `icmp`, its time at least 1 ms when it came back.
platform::EchoResult icmp_echo(const platform::IcmpEcho& icmp, const ip::Address& to, std::uint32_t wait_ms);

// An address literal as it is; else the first IPv4 (else first) address of an A and AAAA lookup
// through `dns`, at most min(timeout, 2 s); else the same pick of the system resolver's answer,
// at most `timeout`. None when nothing answers.
boost::asio::awaitable<std::optional<ip::SocketAddress>> resolve_probe_target(std::string host, std::uint16_t port,
                                                                              std::chrono::milliseconds timeout,
                                                                              std::shared_ptr<const dns::DnsServer> dns,
                                                                              LatencyEnv env);

// Holds one of the batch's permits from resolution to the result. Without an address nothing is
// sent; an echo waits the time-out in whole milliseconds; a TCP connection is timed and closed
// at once, nothing sent.
boost::asio::awaitable<LatencyResult> latency_probe(LatencyProbe probe, LatencyEnv env);

}  // namespace net
