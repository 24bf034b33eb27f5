#include "desktop/net/destinations.hpp"

#include <cerrno>

namespace net {
namespace {

// g++ 12 at -O3 reads a literal put before a temporary string as an overlapping, oversized
// or out-of-bounds copy: a false positive (see q58_gcc_copy_false_positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
std::string host_text(const ip::Address& address) {
  return address.v6 ? "[" + ip::to_string(address) + "]" : ip::to_string(address);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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
