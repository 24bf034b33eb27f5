#include "desktop/net/lan_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "desktop/net/net_sockets.hpp"

namespace net {
namespace {

constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

template <class T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> gateway_from_route_table(std::string_view table) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses are the
  // kernel's 32-bit values in hexadecimal, in network byte order as the machine reads them.
  std::optional<std::uint32_t> best;
  std::uint32_t best_metric = std::numeric_limits<std::uint32_t>::max();
  bool header = true;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    if (std::exchange(header, false)) continue;
    const auto fields = fields_of(line);
    if (fields.size() < 8) continue;
    const auto destination = number<std::uint32_t>(fields[1], 16);
    const auto gateway = number<std::uint32_t>(fields[2], 16);
    const auto flags = number<unsigned>(fields[3], 16);
    const auto metric = number<std::uint32_t>(fields[6], 10);
    const auto mask = number<std::uint32_t>(fields[7], 16);
    if (!destination || !gateway || !flags || !metric || !mask) continue;
    if (*destination != 0 || *mask != 0 || *gateway == 0) continue;
    if ((*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    if (!best || *metric < best_metric) {
      best = *gateway;
      best_metric = *metric;
    }
  }
  if (!best) return std::nullopt;
  in_addr address{};
  address.s_addr = *best;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> default_gateway() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return gateway_from_route_table(text.str());
}

}  // namespace net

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
