#pragma once
// The wire side of the UDP quality check: STUN binding requests, the SOCKS5 UDP header they travel
// behind through the engine's relay, the answers' transaction ids and the check's report.
// Datagrams that come back are untrusted: every length is checked before a byte is read.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/checks/quality.hpp"
#include "core/checks/stun.hpp"

namespace udpcheck {

inline constexpr std::uint16_t kStunPort = 3478;
inline constexpr std::size_t kStunHeader = 20;

// 00 01 00 00 21 12 A4 42 and the id: a Binding Request without attributes.
std::array<std::uint8_t, kStunHeader> binding_request(const stun::TransactionId& id);

// The request behind the relay's header 00 00 00 03, the name's length, the name and the port,
// so the engine resolves the name; none for a name longer than 255 bytes.
std::optional<std::vector<std::uint8_t>> relay_datagram(std::string_view host, std::uint16_t port,
                                                        std::span<const std::uint8_t> payload);

// What follows the relay's header of a datagram that came back: none when it is 3 bytes or
// shorter, is a fragment, names an unknown address type, or is shorter than its own header (the
// name's length byte included).
std::optional<std::span<const std::uint8_t>> relay_payload(std::span<const std::uint8_t> datagram);

// Bytes 8 to 19 of a message of at least 20 bytes.
std::optional<stun::TransactionId> transaction_id(std::span<const std::uint8_t> message);

// 5 to 60.
std::uint32_t clamp_seconds(std::uint32_t seconds);

struct UdpCheckReport {
  std::optional<quality::UdpStats> direct;
  std::optional<quality::UdpStats> vpn;
  std::optional<std::string> vpnError;  // "not_connected", "proxy", "udp_unsupported"
  std::uint32_t seconds = 0;
  bool operator==(const UdpCheckReport&) const = default;
};

void write_udp_stats(json::Writer& w, const quality::UdpStats& s);
// {"direct","vpn","vpnError","seconds"}.
std::string udp_report_json(const UdpCheckReport& report);

}  // namespace udpcheck
