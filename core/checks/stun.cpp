/*
 * Decodes a STUN Binding response in two steps: the header is matched against the request's
 * transaction, then the attributes are walked until an XOR-mapped address turns up. A plain mapped
 * address is remembered as a fallback on the way. Both kinds go through one decoder, which undoes
 * the XOR when it is given a key.
 */
#include "core/checks/stun.hpp"

#include <algorithm>

namespace stun {
namespace {

constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::size_t kHeader = 20;

// The caller must ensure that at + 1 lies inside the span; there is no check here.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

}  // namespace

std::optional<SocketAddress> parse_address_attribute(std::span<const std::uint8_t> value,
                                                     const std::optional<XorKey>& key) {
  const std::size_t k = value.size();
  // Four bytes of header and port plus a 4-byte or 16-byte address; the family byte must agree
  // with the size.
  if (k != 8 && k != 20) return std::nullopt;
  const std::uint8_t family = value[1];
  if (!(family == 1 && k == 8) && !(family == 2 && k == 20)) return std::nullopt;
  SocketAddress out;
  out.port = be16(value, 2);
  std::array<std::uint8_t, 16> raw{};
  std::copy(value.begin() + 4, value.end(), raw.begin());
  if (key) {
    // The port is XORed with the upper 16 bits of the magic cookie.
    out.port ^= 0x2112;
    // Covers k - 4 address bytes: IPv4 uses just the cookie part of the key, IPv6 the transaction
    // identifier as well.
    for (std::size_t i = 0; i + 4 < k; ++i) raw[i] ^= (*key)[i];
  }
  out.address.v6 = family == 2;
  out.address.bytes = raw;
  return out;
}

std::optional<SocketAddress> parse_stun_binding_response(std::span<const std::uint8_t> b,
                                                         const TransactionId& transaction) {
  if (b.size() < kHeader) return std::nullopt;
  if (be16(b, 0) != kBindingSuccess || be32(b, 4) != kMagicCookie) return std::nullopt;
  if (!std::equal(transaction.begin(), transaction.end(), b.begin() + 8)) return std::nullopt;
  const std::size_t m = be16(b, 2);
  if (m < 4 || b.size() < kHeader + m) return std::nullopt;

  XorKey key{};
  std::copy(b.begin() + 4, b.begin() + kHeader, key.begin());
  const std::size_t end = kHeader + m;
  std::optional<SocketAddress> kept;
  std::size_t pos = kHeader;
  // Padding can carry pos beyond end, so pos < end is tested before the unsigned subtraction.
  while (pos < end && end - pos >= 4) {
    const std::uint16_t type = be16(b, pos);
    const std::size_t len = be16(b, pos + 2);
    const std::size_t value_at = pos + 4;
    if (len > end - value_at) return std::nullopt;
    const auto value = b.subspan(value_at, len);
    // The first XOR-mapped attribute decides the result, even when it does not decode.
    if (type == kXorMappedAddress) return parse_address_attribute(value, key);
    if (type == kMappedAddress) kept = parse_address_attribute(value, std::nullopt);
    // Values are padded to a multiple of four: a length of 5 advances by 8.
    pos = value_at + (len + 3) / 4 * 4;
  }
  return kept;
}

}  // namespace stun
