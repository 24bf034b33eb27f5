#pragma once
// The recent traffic rates, one sample a second while connected, for the connections screen's
// graph.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/base/guarded.hpp"

namespace json {
class Writer;
}

namespace traffic_ring {

struct TrafficSample {
  std::int64_t at = 0;  // Unix milliseconds
  std::uint64_t up = 0;  // bytes per second through the tunnel
  std::uint64_t down = 0;
  std::uint64_t directUp = 0;
  std::uint64_t directDown = 0;
};

inline constexpr std::size_t kTrafficRingCapacity = 600;

// Oldest first; at most kTrafficRingCapacity samples.
class TrafficRing {
 public:
  // Drops the oldest sample when full.
  void push(const TrafficSample& sample);
  const std::deque<TrafficSample>& samples() const { return samples_; }

 private:
  std::deque<TrafficSample> samples_;
};

// {"at","up","down","directUp","directDown"}, compact.
void write_traffic_sample(json::Writer& out, const TrafficSample& sample);

// The samples later than `since` (all without it), oldest first; empty when the lock is
// poisoned.
std::vector<TrafficSample> samples_since(guarded::Guarded<TrafficRing>& ring, std::optional<std::uint64_t> since);

}  // namespace traffic_ring
