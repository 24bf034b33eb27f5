#pragma once
// Timed HTTP requests through the engine's local proxy (the tunnel probe) and one name resolved
// through a chosen DNS server, A and AAAA together.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/ip.hpp"
#include "core/routing/dns.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/host_resolve.hpp"
#include "desktop/net/http.hpp"

namespace net {

// single: one request on a fresh client through the proxy. double: two requests one after the
// other, each on its own fresh client; either success counts, the smaller time when both
// worked. warm: one client that honours the time-out; a second request only after a first that
// worked, over the connection the first left open, and its time when it worked too.
enum class ProbeMode : std::uint8_t { single, double_, warm };

struct ProbeRequest {
  std::chrono::milliseconds timeout{0};
  std::optional<LocalProxy> proxy;  // none: a proxied client cannot be built (warm goes direct)
  std::string url;
  bool head = false;
  ProbeMode mode = ProbeMode::single;
};

struct ProbeOutcome {
  bool ok = false;
  std::uint32_t ms = 0;  // to the response head; 0 on failure
  bool operator==(const ProbeOutcome&) const = default;
};

// The request a probe times. Blocks: probes run it on their blocking thread.
class TimedRequests {
 public:
  virtual ~TimedRequests() = default;
  // Milliseconds to the response head (at least 1), whatever its status; none when sending failed.
  virtual std::optional<std::uint32_t> timed(const Client& client, const std::string& url, bool head) const = 0;
};

// The program's: net::timed_request, the servers' dates noted in `offsets`.
class CurlTimedRequests final : public TimedRequests {
 public:
  explicit CurlTimedRequests(std::shared_ptr<ClockOffsets> offsets);
  std::optional<std::uint32_t> timed(const Client& client, const std::string& url, bool head) const override;

 private:
  std::shared_ptr<ClockOffsets> offsets_;
};

struct ProbeEnv {
  boost::asio::any_io_executor blocking;       // where the requests run (curl blocks); always set
  ClientEnv http;                              // tests: their servers' names and authority
  std::shared_ptr<const TimedRequests> timed;  // never null
};

// The program's probe world: the requests on `blocking` (the runtime's pool), no test names, the
// servers' dates noted in `offsets`.
ProbeEnv program_probe_env(std::shared_ptr<ClockOffsets> offsets, boost::asio::any_io_executor blocking);

// A client that cannot be built fails the probe (in double mode, that request). Cancelling the
// awaiting task ends the request under way, and the probe answers once it has.
boost::asio::awaitable<ProbeOutcome> proxied_probe(ProbeRequest request, ProbeEnv env);

// An A query and, when `with_v6`, an AAAA query at the same time, each with `timeout`; the A
// addresses then the AAAA ones. A query that fails adds nothing; without `with_v6` no AAAA
// question is sent at all.
boost::asio::awaitable<std::vector<ip::Address>> join_dns_lookups(dns::DnsServer server, std::string name, bool with_v6,
                                                                  std::chrono::milliseconds timeout, DnsEnv env);
// The same for a caller that already runs on a strand.
boost::asio::awaitable<std::vector<ip::Address>> join_dns_lookups_on_strand(dns::DnsServer server, std::string name,
                                                                            bool with_v6,
                                                                            std::chrono::milliseconds timeout,
                                                                            DnsEnv env);

// join_dns_lookups as the engine start's lookup seam.
net::DnsLookup dns_lookup(DnsEnv env);

}  // namespace net
