/*
 * Builds the STUN probe, frames it for the SOCKS5 relay, unframes what comes back and writes the
 * results as JSON. On the relayed path the bytes of binding_request are the payload of
 * relay_datagram, and what relay_payload returns is what transaction_id reads, so the header has
 * to come off first. Nothing here opens a socket or keeps state between calls.
 */
#include "core/checks/udp_probe.hpp"

#include <algorithm>

namespace udpcheck {

// The eight fixed bytes and the 12-byte id fill the 20-byte header exactly; transaction_id reads
// the id back from the same offset 8.
std::array<std::uint8_t, kStunHeader> binding_request(const stun::TransactionId& id) {
  std::array<std::uint8_t, kStunHeader> out{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

std::optional<std::vector<std::uint8_t>> relay_datagram(std::string_view host, std::uint16_t port,
                                                        std::span<const std::uint8_t> payload) {
  // The length travels in a single byte, so a longer name would be cut by the cast below and the
  // relay would misread everything after it.
  if (host.size() > 255) return std::nullopt;
  std::vector<std::uint8_t> out{0x00, 0x00, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  // High byte first: port 3478 is 0x0D96 and goes out as 0D 96.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The result is a view into the datagram, so the caller's buffer must outlive it.
std::optional<std::span<const std::uint8_t>> relay_payload(std::span<const std::uint8_t> datagram) {
  if (datagram.size() <= 3 || datagram[2] != 0) return std::nullopt;
  std::size_t header = 0;
  switch (datagram[3]) {
    // Four fixed bytes, the address and a two-byte port: 4 + 4 + 2 for IPv4, 4 + 16 + 2 for IPv6.
    case 1: header = 10; break;
    case 4: header = 22; break;
    case 3:
      // The name's length is the fifth byte: it must be there before it is read.
      if (datagram.size() < 5) return std::nullopt;
      // Four fixed bytes, the length byte, the name and the port: a 9-byte name gives a header of
      // 16.
      header = 7 + std::size_t{datagram[4]};
      break;
    default: return std::nullopt;
  }
  // A datagram that ends right after its header passes and yields an empty payload, not none.
  if (header > datagram.size()) return std::nullopt;
  return datagram.subspan(header);
}

std::optional<stun::TransactionId> transaction_id(std::span<const std::uint8_t> message) {
  if (message.size() < kStunHeader) return std::nullopt;
  stun::TransactionId id;
  std::copy(message.begin() + 8, message.begin() + 20, id.begin());
  return id;
}

std::uint32_t clamp_seconds(std::uint32_t seconds) { return std::clamp<std::uint32_t>(seconds, 5, 60); }

void write_udp_stats(json::Writer& w, const quality::UdpStats& s) {
  // Absent measurements become null, so the object has the same keys whatever was measured.
  const auto optional = [&w](const std::optional<std::uint32_t>& v) {
    if (v)
      w.unsigned_integer(*v);
    else
      w.null();
  };
  w.begin_object();
  w.key("sent");
  w.unsigned_integer(s.sent);
  w.key("lost");
  w.unsigned_integer(s.lost);
  w.key("loss");
  w.f32(s.loss);
  w.key("avgMs");
  optional(s.avgMs);
  w.key("jitterMs");
  optional(s.jitterMs);
  w.key("maxMs");
  optional(s.maxMs);
  w.key("spikes");
  w.unsigned_integer(s.spikes);
  w.key("verdict");
  w.string(s.verdict);
  w.end_object();
}

std::string udp_report_json(const UdpCheckReport& report) {
  json::Writer w;
  const auto stats = [&w](const std::optional<quality::UdpStats>& s) {
    if (s)
      write_udp_stats(w, *s);
    else
      w.null();
  };
  w.begin_object();
  w.key("direct");
  stats(report.direct);
  w.key("vpn");
  stats(report.vpn);
  w.key("vpnError");
  if (report.vpnError)
    w.string(*report.vpnError);
  else
    w.null();
  w.key("seconds");
  w.unsigned_integer(report.seconds);
  w.end_object();
  return w.take();
}

}  // namespace udpcheck
