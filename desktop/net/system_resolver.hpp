#pragma once
// The operating system's resolver behind one seam: every address it knows for a host and port, in
// its own order, looked up on the blocking pool and awaited at most a time-out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/ip.hpp"
#include "desktop/runtime/time_limit.hpp"

struct addrinfo;

namespace runtime {
class Runtime;
}

namespace net {

// The resolver's answer as a list, in its order; entries of other families are passed over.
std::vector<ip::SocketAddress> collect_socket_addrs(const addrinfo* answer);

class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // Blocking: the addresses of host and port in the resolver's order, or its error text.
  virtual std::expected<std::vector<ip::SocketAddress>, std::string> resolve(const std::string& host,
                                                                             std::uint16_t port) const = 0;
  // Blocking: whether the resolver finds an IPv4 address for `host`; error: its failure status as
  // a positive number.
  virtual std::expected<void, int> find_ipv4(const std::string& host) const = 0;
};

// The program's: getaddrinfo for stream sockets of either family.
std::shared_ptr<const SystemResolver> getaddrinfo_resolver();

struct SystemResolveEnv {
  runtime::Runtime* rt = nullptr;                   // its blocking pool runs the lookup; none finds nothing
  std::shared_ptr<const SystemResolver> resolver;  // none finds nothing
  runtime::Sleep sleep;                            // the limit's clock; never empty
};

// The lookup on the blocking pool, awaited at most `timeout`: an answer that comes later is
// dropped (the lookup itself cannot be stopped and ends on its own). Empty on an error, a failed
// job or the time-out.
boost::asio::awaitable<std::vector<ip::SocketAddress>> system_addresses(SystemResolveEnv env, std::string host,
                                                                        std::uint16_t port,
                                                                        std::chrono::milliseconds timeout);

}  // namespace net
