/*
 * Turns the address a caller wants into the one its socket should dial. The address map is keyed
 * by the exact text destination_key builds, so an entry matches only in that form.
 */
#include "desktop/net/destinations.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace net {
namespace {

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string host_text(const ip::Address& address) {
  return address.v6 ? fmt::format("[{}]", ip::to_string(address)) : ip::to_string(address);
}

bool is_loopback(const ip::Address& address) {
  if (!address.v6) return address.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (address.bytes[i] != 0) return false;
  return address.bytes[15] == 1;
}

}  // namespace

std::string destination_key(const ip::SocketAddress& to) {
  return host_text(to.address) + ":" + std::to_string(to.port);
}

std::expected<ip::SocketAddress, std::error_code> dial_address(const Destinations& destinations,
                                                               const ip::SocketAddress& to) {
  if (!destinations.map.empty()) {
    // Looked up before the loopback rule, so a mapped public address still passes when
    // loopback_only is set.
    if (auto it = destinations.map.find(destination_key(to)); it != destinations.map.end()) return it->second;
  }
  if (destinations.loopback_only && !is_loopback(to.address))
    return std::unexpected(std::make_error_code(std::errc::network_unreachable));
  return to;
}

std::optional<ip::SocketAddress> named_destination(const Destinations& destinations, std::string_view name,
                                                   std::uint16_t port) {
  const auto it = destinations.names.find(std::string(name) + ":" + std::to_string(port));
  if (it == destinations.names.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> connect_to_entries(const Destinations& destinations) {
  std::vector<std::string> out;
  for (const auto& [key, to] : destinations.map)
    out.push_back(key + ":" + host_text(to.address) + ":" + std::to_string(to.port));
  return out;
}

}  // namespace net
