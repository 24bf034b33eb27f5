#pragma once
// The speed diagnosis's own pieces that need no network: which server it measures, the median of
// a series and how a speed reads in the log.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/node.hpp"

namespace speedtest {

// The server the diagnosis measures. `udp_only`: timed with ICMP echoes, not TCP connects.
struct SpeedTarget {
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  bool udp_only = false;
  bool operator==(const SpeedTarget&) const = default;
};

// Protocols and transports that carry no TCP to connect to.
bool is_udp_only(const Node& node);

// The connected location when there is one, else the selected one, else the member of the
// automatic pool with the lowest latest ping (none ranks last, the first wins ties); none for an
// empty list.
std::optional<SpeedTarget> choose_target(const std::vector<Node>& nodes, const std::optional<std::string>& connected_id,
                                         const std::optional<std::string>& selected_id,
                                         const std::map<std::string, std::optional<std::uint32_t>>& pings);

// The element at half the length of the sorted list (the upper middle for an even length).
std::optional<std::uint32_t> median_ms(std::vector<std::uint32_t> values);

// "12.3 Мбит/с" for 12,345,678 bit/s; "—" without a speed.
std::string format_mbps(std::optional<std::uint64_t> bps);

}  // namespace speedtest
