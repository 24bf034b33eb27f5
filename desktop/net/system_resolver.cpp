/*
 * Wraps getaddrinfo as a SystemResolver and offers a coroutine that waits for it without blocking
 * its own thread. resolve asks for both families and passes the linked list to
 * collect_socket_addrs, which copies out the usable entries before the list is freed.
 * system_addresses runs that call on the runtime's pool under a time limit and turns every kind of
 * failure into an empty list, so its callers cannot tell a time-out from an unknown name.
 */
#include "desktop/net/system_resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "desktop/runtime/runtime.hpp"

namespace net {

namespace {

class GetaddrinfoResolver final : public SystemResolver {
 public:
  std::expected<std::vector<ip::SocketAddress>, std::string> resolve(const std::string& host,
                                                                     std::uint16_t port) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type it
    // supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) return std::unexpected(std::string(::gai_strerror(status)));
    // Frees the list on leaving the function, after the return value has been built; the result
    // holds copies and no pointers into the list.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    return collect_socket_addrs(found);
  }

  // Linux's resolver has no switch to bypass a cache (glibc keeps none of its own; a caching
  // daemon in front of it answers as it likes), so a repeated name may come back from one.
  std::expected<void, int> find_ipv4(const std::string& host) const override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // glibc's EAI codes are negative, so -2 is reported as 2; a status that is already positive
    // passes unchanged.
    if (status != 0) return std::unexpected(status < 0 ? -status : status);
    ::freeaddrinfo(found);
    return {};
  }
};

}  // namespace

// A null answer gives an empty list. The caller keeps ownership of the list, which is only read
// here.
std::vector<ip::SocketAddress> collect_socket_addrs(const addrinfo* answer) {
  std::vector<ip::SocketAddress> out;
  for (const addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_addr == nullptr) continue;
    ip::SocketAddress one;
    // The length is checked along with the family, so the cast never reads past a shorter address
    // structure.
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // The address bytes are already in network order, the order the array holds them in, so they
      // are copied as they are; only the port needs converting.
      std::memcpy(one.address.bytes.data(), &in->sin_addr, 4);
      one.port = ntohs(in->sin_port);
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      one.address.v6 = true;
      std::memcpy(one.address.bytes.data(), &in6->sin6_addr, 16);
      one.port = ntohs(in6->sin6_port);
    } else {
      continue;
    }
    out.push_back(one);
  }
  return out;
}

std::shared_ptr<const SystemResolver> getaddrinfo_resolver() { return std::make_shared<GetaddrinfoResolver>(); }

boost::asio::awaitable<std::vector<ip::SocketAddress>> system_addresses(SystemResolveEnv env, std::string host,
                                                                        std::uint16_t port,
                                                                        std::chrono::milliseconds timeout) {
  if (env.rt == nullptr || !env.resolver) co_return std::vector<ip::SocketAddress>{};
  runtime::Sleep sleep = std::move(env.sleep);
  // The job owns its host and a share of the resolver, because it may still be running after the
  // wait has ended and this coroutine is gone.
  auto job = runtime::run_blocking(
      *env.rt, [resolver = env.resolver, host = std::move(host), port] { return resolver->resolve(host, port); });
  auto limited = runtime::within(timeout, std::move(sleep), std::move(job));
  // None at the limit; a failed job; or the resolver's own error.
  auto found = co_await std::move(limited);
  if (!found || !*found || !**found) co_return std::vector<ip::SocketAddress>{};
  co_return std::move(***found);
}

}  // namespace net
