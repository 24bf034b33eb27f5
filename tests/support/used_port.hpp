#pragma once
// Loopback listeners bound the way the engines bind their inbounds (SO_REUSEADDR, as Go's
// listeners and the engines' stand-in set it), and a port such a listener has served and let go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <random>
#include <string>
#include <vector>

#include "support/socket_io.hpp"

namespace test_support {

// A listening socket on 127.0.0.1:`port` (0: the system picks), or -1.
inline int engine_listener(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

// The port of an engine listener that carried one exchange and then closed, the served side first
// (as an engine that stops does): the connection stays in TIME_WAIT on that port for a while.
// 0 when a step failed.
inline std::uint16_t port_after_traffic() {
  const int listener = engine_listener();
  const std::uint16_t port = listener < 0 ? 0 : bound_port(listener);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      port != 0 && client >= 0 && ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int served = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  char byte = 'x';
  ok = ok && served >= 0 && write_all(served, &byte, 1) && read_exact(client, &byte, 1);
  if (served >= 0) ::close(served);
  // The end of stream shows the served side's close arrived before the client closes too.
  set_receive_timeout(client, 5);
  ok = ok && ::recv(client, &byte, 1, 0) == 0;
  if (client >= 0) ::close(client);
  if (listener >= 0) ::close(listener);
  return ok ? port : 0;
}

// `count` free loopback ports below the system's ephemeral range, for the engines a test starts.
// The system never hands such a port to another test's listener on port 0 or to its outgoing
// connections, which it may do with a port it picked once the reservation lets it go and before
// the engine binds it (the engine then finds its port held by another program). The candidates
// come from one counter per test process, started at a random place: calls within a process never
// try the same port twice in a row, and processes side by side seldom meet.
inline std::expected<std::vector<std::uint16_t>, std::string> reserve_quiet_ports(std::size_t count) {
  constexpr unsigned kFirst = 29000, kSize = 3000;
  static std::atomic<unsigned> next{std::random_device{}() % kSize};
  std::vector<int> held;
  std::vector<std::uint16_t> ports;
  for (unsigned i = 0; i < kSize && ports.size() < count; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirst + next.fetch_add(1) % kSize);
    const int fd = engine_listener(port);
    if (fd < 0) continue;
    held.push_back(fd);
    ports.push_back(port);
  }
  for (const int fd : held) ::close(fd);
  if (ports.size() < count) return std::unexpected(std::string("no free quiet ports"));
  return ports;
}

}  // namespace test_support
