/*
 * Finds this computer's private IPv4 address by asking the given seams for the gateway, then for
 * the local address toward it, and giving up at the first step without an answer.
 */
#include "desktop/net/lan_address.hpp"

#include <arpa/inet.h>

#include <cstdint>

#include "desktop/net/default_gateway.hpp"
#include "desktop/net/net_sockets.hpp"

namespace net {

std::optional<std::string> SystemLanSeams::default_gateway() const { return net::default_gateway(); }

std::expected<std::string, std::error_code> SystemLanSeams::local_address_toward(std::string_view gateway) const {
  return net::local_address_toward(gateway);
}

std::optional<std::string> private_ipv4(std::string_view address) {
  const std::string text(address);
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  const std::uint32_t host = ntohl(parsed.s_addr);
  const bool lan = (host >> 24) == 10 || (host >> 20) == ((172u << 4) | 1u) || (host >> 16) == ((192u << 8) | 168u);
  if (!lan) return std::nullopt;
  return text;
}

std::optional<std::string> lan_address(const LanSeams& seams) {
  const auto gateway = seams.default_gateway();
  if (!gateway) return std::nullopt;
  const auto local = seams.local_address_toward(*gateway);
  if (!local) return std::nullopt;
  return private_ipv4(*local);
}

}  // namespace net
