#pragma once
// IP address literals and small decimal fields, read strictly (no zone ids, no leading zeros in
// IPv4 octets, no brackets).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ip {

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  bool operator==(const Address&) const = default;
};

struct SocketAddress {
  Address address;
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

// Absent unless the whole text is a dotted-quad IPv4 or a textual IPv6 address.
std::optional<Address> parse_address(std::string_view text);
bool is_literal(std::string_view text);

// An address with a prefix length (at most 32 for IPv4, 128 for IPv6).
struct Block {
  Address address;
  std::uint8_t prefix = 0;

  bool operator==(const Block&) const = default;
};

// "address" (full width) or "address/prefix", the prefix one optional "+" and decimal digits.
std::optional<Block> parse_block(std::string_view text);

// Standard text form: dotted quad, or RFC 5952 compressed lower-case IPv6.
std::string to_string(const Address& a);

// One optional "+" then ASCII decimal digits, value at most `max`; absent otherwise.
std::optional<std::uint32_t> parse_decimal_field(std::string_view text, std::uint32_t max);

struct Endpoint {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};
// host:port or [IPv6]:port with port 1..65535, trimmed; absent otherwise.
std::optional<Endpoint> split_endpoint(std::string_view value);

}  // namespace ip
