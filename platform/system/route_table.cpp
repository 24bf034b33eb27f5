/*
 * Answers which next hop and interface the kernel's IPv4 routing table gives for an address. Each
 * query reads /proc/net/route afresh, turns its text into rows and picks one among the rows whose
 * masked destination matches, so no state is kept between calls. Parsing and picking are free
 * functions that take plain text or rows and need no live system.
 */
#include "platform/system/route_table.hpp"

#include <bit>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace platform {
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
    // Blanks at the end of a line leave `at` equal to `start`, and no empty field is added. The
    // views point into `line`, which must outlive them.
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

template <class T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole field must be digits of the base: a trailing character or an empty field gives none.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel writes the 32-bit address as the machine holds it in memory: network byte order
// read as a native number, so the first octet is the lowest byte on this little-endian machine.
std::optional<Ipv4> address_field(std::string_view text) {
  const auto value = number<std::uint32_t>(text, 16);
  if (!value) return std::nullopt;
  std::uint32_t v = *value;
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  // "0101A8C0" parses to 0x0101A8C0, whose bytes from the lowest up are C0, A8, 01, 01:
  // 192.168.1.1.
  return Ipv4{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 24)};
}

int prefix_length(const Ipv4& mask) {
  int bits = 0;
  for (const std::uint8_t b : mask) bits += std::popcount(b);
  return bits;
}

bool matches(const Ipv4Route& row, const Ipv4& to) {
  for (std::size_t i = 0; i < 4; ++i)
    if ((to[i] & row.mask[i]) != (row.destination[i] & row.mask[i])) return false;
  return true;
}

}  // namespace

std::vector<Ipv4Route> routes_from_proc_text(std::string_view text) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  std::vector<Ipv4Route> rows;
  bool header = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (std::exchange(header, false)) continue;
    const auto fields = fields_of(line);
    if (fields.size() < 8) continue;
    const auto destination = address_field(fields[1]);
    const auto gateway = address_field(fields[2]);
    const auto flags = number<unsigned>(fields[3], 16);
    const auto metric = number<std::uint32_t>(fields[6], 10);
    const auto mask = address_field(fields[7]);
    // One unreadable field drops its row only; the rest of the table still counts.
    if (!destination || !gateway || !flags || !metric || !mask) continue;
    if ((*flags & kRouteUp) == 0) continue;
    rows.push_back({.destination = *destination,
                    .mask = *mask,
                    .next_hop = (*flags & kRouteGateway) != 0 ? *gateway : Ipv4{},
                    .interface = std::string(fields[0]),
                    .metric = *metric});
  }
  return rows;
}

std::optional<BestRoute> pick_best_route(const std::vector<Ipv4Route>& rows, const Ipv4& to) {
  const Ipv4Route* best = nullptr;
  for (const Ipv4Route& row : rows) {
    if (!matches(row, to)) continue;
    if (!best || prefix_length(row.mask) > prefix_length(best->mask) ||
        (prefix_length(row.mask) == prefix_length(best->mask) && row.metric < best->metric))
      best = &row;
  }
  if (!best) return std::nullopt;
  return BestRoute{.next_hop = best->next_hop, .interface = best->interface};
}

std::optional<BestRoute> SystemRouteTable::best_route(const Ipv4& to) const {
  const auto rows = routes();
  // Callers get none both for an unreadable table and for an address without a route.
  if (!rows) return std::nullopt;
  return pick_best_route(*rows, to);
}

std::optional<std::vector<Ipv4Route>> SystemRouteTable::routes() const {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return routes_from_proc_text(text.str());
}

std::string ipv4_text(const Ipv4& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

}  // namespace platform
