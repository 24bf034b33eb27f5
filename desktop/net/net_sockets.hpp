#pragma once
// The few plain sockets the desktop program opens itself: a listener that lets the system pick a
// free port, and the route probe that tells which local address faces a given host.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace net {

// Owns one socket; closed when it goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A TCP socket bound to `host` (an IPv4 literal) and `port` (0: the system picks one),
// listening. Bound with reuse-address, as the engines bind their inbounds, so it answers whether
// an engine could take the port: only another live listener makes it busy, not the connections a
// closed one left in TIME_WAIT. The error is the system's.
std::expected<Socket, std::error_code> bind_local_listener(std::string_view host, std::uint16_t port);

// The port a bound socket holds.
std::expected<std::uint16_t, std::error_code> local_port(const Socket& socket);

// Whether a TCP connection to 127.0.0.1:`port` is accepted now.
bool loopback_accepts(std::uint16_t port);

// The local address, as text, of a UDP socket bound to 0.0.0.0 and connected to `host` (an IPv4
// literal) port 9. Connecting a UDP socket only chooses the route: nothing is sent.
std::expected<std::string, std::error_code> local_address_toward(std::string_view host);

}  // namespace net
