#pragma once
// The relay side of a SOCKS5 UDP ASSOCIATE, for the tests' SOCKS5 server and the fake engine: a
// UDP socket on 127.0.0.1 that lives as long as the control connection. Datagrams from the client
// go, without their header, to the target their header names (as the caller maps it, loopback
// only); answers come back to the client behind an IPv4 header naming their sender.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/socket_io.hpp"

namespace test_support {

struct UdpAssociation {
  // "host:port" as the header names it -> where it goes; none drops the datagram.
  std::function<std::optional<sockaddr_in>(const std::string& asked)> target_of;
  // Sees every datagram the client sends, header included.
  std::function<void(const std::vector<unsigned char>&)> on_client_datagram;
  bool unspecified_relay = false;  // the answer names 0.0.0.0 for the relay
};

// Answers the ASSOCIATE on `control` with the relay's address and serves it until `control`
// closes. False when no relay could be set up (then nothing was answered).
inline bool serve_udp_association(int control, const UdpAssociation& association) {
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    if (udp >= 0) ::close(udp);
    return false;
  }
  const std::uint16_t port = ntohs(bound.sin_port);
  const unsigned char relay = association.unspecified_relay ? 0 : 127;
  const unsigned char answer[10] = {5,
                                    0,
                                    0,
                                    1,
                                    relay,
                                    0,
                                    0,
                                    static_cast<unsigned char>(relay ? 1 : 0),
                                    static_cast<unsigned char>(port >> 8),
                                    static_cast<unsigned char>(port)};
  if (!write_all(control, answer, sizeof answer)) {
    ::close(udp);
    return true;
  }
  std::optional<sockaddr_in> client;
  for (;;) {
    pollfd fds[2] = {{control, POLLIN, 0}, {udp, POLLIN, 0}};
    if (::poll(fds, 2, 50) < 0) break;
    if (fds[0].revents != 0) {
      char b = 0;
      if (::recv(control, &b, 1, MSG_DONTWAIT) <= 0) break;  // the association ends with its connection
    }
    if ((fds[1].revents & POLLIN) == 0) continue;
    std::array<unsigned char, 2048> buf{};
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const std::vector<unsigned char> datagram(buf.begin(), buf.begin() + n);
    const bool from_client =
        !client || (client->sin_port == from.sin_port && client->sin_addr.s_addr == from.sin_addr.s_addr);
    if (from_client) {
      client = from;
      if (association.on_client_datagram) association.on_client_datagram(datagram);
      if (datagram.size() < 5 || datagram[2] != 0) continue;
      std::string asked;
      std::size_t header = 0;
      if (datagram[3] == 3 && datagram.size() >= 7u + datagram[4]) {
        asked.assign(datagram.begin() + 5, datagram.begin() + 5 + datagram[4]);
        header = 5 + datagram[4];
      } else if (datagram[3] == 1 && datagram.size() >= 10) {
        asked = std::to_string(datagram[4]) + "." + std::to_string(datagram[5]) + "." + std::to_string(datagram[6]) +
                "." + std::to_string(datagram[7]);
        header = 8;
      } else {
        continue;
      }
      asked += ':';
      asked += std::to_string(datagram[header] << 8 | datagram[header + 1]);
      const auto to = association.target_of(asked);
      if (!to) continue;
      ::sendto(udp, datagram.data() + header + 2, datagram.size() - header - 2, 0,
               reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
    } else {
      const std::uint32_t ip = ntohl(from.sin_addr.s_addr);
      const std::uint16_t from_port = ntohs(from.sin_port);
      std::vector<unsigned char> back = {0,
                                         0,
                                         0,
                                         1,
                                         static_cast<unsigned char>(ip >> 24),
                                         static_cast<unsigned char>(ip >> 16),
                                         static_cast<unsigned char>(ip >> 8),
                                         static_cast<unsigned char>(ip),
                                         static_cast<unsigned char>(from_port >> 8),
                                         static_cast<unsigned char>(from_port)};
      back.insert(back.end(), datagram.begin(), datagram.end());
      ::sendto(udp, back.data(), back.size(), 0, reinterpret_cast<const sockaddr*>(&*client), sizeof *client);
    }
  }
  ::close(udp);
  return true;
}

}  // namespace test_support
