#pragma once
// The running engine's open connections as the traffic poller last counted them.
#include <cstdint>

namespace connection_counts {

// By network and by route.
struct ConnectionCounts {
  std::uint32_t tcp = 0;
  std::uint32_t udp = 0;
  std::uint32_t proxy = 0;
  std::uint32_t direct = 0;
  bool operator==(const ConnectionCounts&) const = default;
};

}  // namespace connection_counts
