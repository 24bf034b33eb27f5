/*
 * Turns text into addresses, blocks and endpoints, and addresses back into text. Each parser gives
 * nothing at the first rule its input breaks. Blocks and endpoints share the bounded decimal
 * reader for their number, but an endpoint's host is not parsed as an address, so a host name
 * passes too.
 */
#include "core/base/ip.hpp"

#include "core/base/text.hpp"

#include <arpa/inet.h>

namespace ip {

std::optional<Address> parse_address(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  Address a;
  // The bytes start zeroed and IPv4 fills four, so the defaulted equality compares twelve equal
  // zeros after them.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

bool is_literal(std::string_view text) { return parse_address(text).has_value(); }

std::string to_string(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<std::uint32_t> parse_decimal_field(std::string_view text, std::uint32_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so the 64-bit value cannot overflow however long the text: with max
    // 65535, "65536" goes from 6553 to 65536 and is refused.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<Block> parse_block(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::uint32_t width = address->v6 ? 128 : 32;
  if (slash == std::string_view::npos) return Block{*address, static_cast<std::uint8_t>(width)};
  const auto prefix = parse_decimal_field(text.substr(slash + 1), width);
  if (!prefix) return std::nullopt;
  return Block{*address, static_cast<std::uint8_t>(*prefix)};
}

std::optional<Endpoint> split_endpoint(std::string_view value) {
  value = text::trim(value);
  // The last colon starts the port, so "[::1]:443" splits, while a bare "::1:443" leaves the host
  // "::1" and is refused below.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (host.empty() || host.find_first_of("/@ []") != std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal_field(value.substr(colon + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  return Endpoint{.host = std::string(host), .port = static_cast<std::uint16_t>(*port)};
}

}  // namespace ip
