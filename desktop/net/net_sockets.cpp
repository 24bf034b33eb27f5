/*
 * Wraps IPv4 socket calls for three jobs: holding a listener on a local port, testing whether a
 * loopback port accepts, and finding the local address used toward a host. Host texts pass through
 * one strict IPv4 parser, and bound addresses are read back through one getsockname helper.
 * Failures come back as error codes, except in the loopback test, where a failure is just false.
 */
#include "desktop/net/net_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace net {
namespace {

// Must be read right after the failing call. The functions below build the error before their
// local Socket is destroyed, so its close cannot overwrite errno first.
std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<sockaddr_in, std::error_code> ipv4_address(std::string_view host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton needs a terminated string, which a view does not promise. It resolves no names, so
  // "localhost" ends as invalid_argument.
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return address;
}

std::expected<sockaddr_in, std::error_code> local_ipv4(const Socket& socket) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return std::unexpected(last_error());
  if (local.sin_family != AF_INET)
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  return local;
}

}  // namespace

// The source is left at -1, so only one object closes the descriptor.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and go on holding its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Socket, std::error_code> bind_local_listener(std::string_view host, std::uint16_t port) {
  auto address = ipv4_address(host, port);
  if (!address) return std::unexpected(address.error());
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(last_error());
  // As the engines bind their inbounds: connections of a closed listener that wait out TIME_WAIT
  // on the port do not hold it, a live listener does.
  const int one = 1;
  // Has to come before bind, which is where the option takes effect.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(last_error());
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return std::unexpected(last_error());
  if (::listen(socket.fd(), SOMAXCONN) != 0) return std::unexpected(last_error());
  return socket;
}

std::expected<std::uint16_t, std::error_code> local_port(const Socket& socket) {
  auto local = local_ipv4(socket);
  if (!local) return std::unexpected(local.error());
  return ntohs(local->sin_port);
}

std::expected<std::string, std::error_code> local_address_toward(std::string_view host) {
  auto remote = ipv4_address(host, 9);
  if (!remote) return std::unexpected(remote.error());
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(last_error());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected(last_error());
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*remote), sizeof *remote) != 0)
    return std::unexpected(last_error());
  auto local = local_ipv4(socket);
  if (!local) return std::unexpected(local.error());
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local->sin_addr, text, sizeof text)) return std::unexpected(last_error());
  return std::string(text);
}

bool loopback_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket, so true means that something
  // listens, not that it has called accept.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace net
