#pragma once
// Reader of STUN Binding responses (RFC 5389): the address and port the STUN server saw.
// Datagrams are untrusted; every length is checked before bytes are read.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/ip.hpp"

namespace stun {

// An IPv6 result has flow information and scope 0.
using SocketAddress = ip::SocketAddress;

using TransactionId = std::array<std::uint8_t, 12>;
// The magic cookie followed by the transaction identifier.
using XorKey = std::array<std::uint8_t, 16>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

// The XOR-MAPPED-ADDRESS of a Binding Success Response with this transaction, else its
// MAPPED-ADDRESS; nothing for any other or malformed datagram.
std::optional<SocketAddress> parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                                         const TransactionId& transaction);

// Decodes a (XOR-)MAPPED-ADDRESS value of 8 (IPv4) or 20 (IPv6) bytes; nothing otherwise.
std::optional<SocketAddress> parse_address_attribute(std::span<const std::uint8_t> value,
                                                     const std::optional<XorKey>& key);

}  // namespace stun
