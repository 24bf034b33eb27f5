// Any bytes as a message an ICMP or ICMPv6 socket received: the echo-reply matching never
// crashes and accepts only a reply from the target that carries our identifier and sequence.
// The first byte picks the socket (IPv4 datagram, IPv4 raw with its IP header, IPv6) and whether
// the sender is the target; the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/system/icmp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  const bool from_target = (data[0] & 0x80) == 0;
  const std::span<const std::uint8_t> message(data + 1, size - 1);
  const bool v6 = mode == 2;
  platform::EchoExpectation expected;
  expected.target = *ip::parse_address(v6 ? "2001:db8::1" : "192.0.2.1");
  expected.identifier = 0x4751;
  expected.sequence = 0x0001;
  expected.ip_header = mode == 1;
  const ip::Address sender = from_target ? expected.target : *ip::parse_address(v6 ? "2001:db8::2" : "192.0.2.2");
  if (!platform::is_our_echo_reply(message, sender, expected)) return 0;
  // Accepted: from the target, and behind any IP header an echo reply of ours.
  if (!from_target) std::abort();
  std::size_t at = 0;
  if (expected.ip_header) at = static_cast<std::size_t>(message[0] & 0x0f) * 4;
  if (message.size() < at + 8) std::abort();
  const auto icmp = message.subspan(at);
  if (icmp[0] != (v6 ? 129 : 0) || icmp[1] != 0) std::abort();
  if (icmp[4] != 0x47 || icmp[5] != 0x51 || icmp[6] != 0x00 || icmp[7] != 0x01) std::abort();
  return 0;
}
