#pragma once
// One ICMP echo to an IPv4 or IPv6 address, as the latency probes and the speed diagnosis send
// it: 32 bytes of 'G', no retry. Linux opens an unprivileged ICMP datagram socket, else a raw
// socket where the process may open one; neither gives a failed echo at once.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/ip.hpp"

namespace platform {

inline constexpr std::size_t kEchoPayloadSize = 32;
inline constexpr std::uint8_t kEchoPayloadByte = 0x47;

struct EchoResult {
  bool ok = false;
  std::uint32_t ms = 0;  // the round trip, at least 1 when ok
  bool operator==(const EchoResult&) const = default;
};

class IcmpEcho {
 public:
  virtual ~IcmpEcho() = default;
  // Blocking: one echo to `to`, waiting at most `wait_ms` for its reply.
  virtual EchoResult echo(const ip::Address& to, std::uint32_t wait_ms) const = 0;
};

std::shared_ptr<const IcmpEcho> system_icmp();

// What our reply must carry. A raw IPv4 socket hands the IP header over with the message; an ICMP
// datagram socket and any IPv6 socket hand the ICMP message alone.
struct EchoExpectation {
  ip::Address target;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  bool ip_header = false;
};

// True only for an echo reply from the target with our identifier and sequence; every other
// message a socket may see (our own request on loopback, errors, others' replies) is not ours.
// `sender` is the source address the socket reported.
bool is_our_echo_reply(std::span<const std::uint8_t> received, const ip::Address& sender,
                       const EchoExpectation& expected);

// The echo request: type 8 (IPv4, with its checksum) or 128 (IPv6, whose checksum the kernel
// fills), code 0, the identifier and sequence, the payload.
std::vector<std::uint8_t> echo_request(bool v6, std::uint16_t identifier, std::uint16_t sequence);

}  // namespace platform
