#pragma once
// Summaries of round-trip time rows: latency pings, the graded UDP check and smoothed server
// latencies.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quality {

// One round trip in milliseconds; absent when no reply came.
using Sample = std::optional<std::uint32_t>;

struct LatencySummary {
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  std::optional<std::uint32_t> avgMs = std::nullopt;
  std::optional<std::uint32_t> minMs = std::nullopt;
  std::optional<std::uint32_t> jitterMs = std::nullopt;  // needs two replies

  bool operator==(const LatencySummary&) const = default;
};

struct UdpStats {
  std::uint32_t sent = 0;
  std::uint32_t lost = 0;
  float loss = 0;  // percent
  std::optional<std::uint32_t> avgMs = std::nullopt;
  std::optional<std::uint32_t> jitterMs = std::nullopt;
  std::optional<std::uint32_t> maxMs = std::nullopt;
  std::uint32_t spikes = 0;
  std::string verdict;  // "good", "fair", "poor" or "down"

  bool operator==(const UdpStats&) const = default;
};

// The reply times in sample order.
std::vector<std::uint32_t> collect_replies(const std::vector<Sample>& samples);

LatencySummary summarize_latency_samples(const std::vector<Sample>& samples);

// One sample per request sent.
UdpStats grade_udp_check(const std::vector<Sample>& samples);

// Blends fresh measurements into `smoothed` (0.4 new, 0.6 old); a failed measurement forgets the
// server's old value. Servers missing from `fresh` keep theirs.
std::map<std::string, std::optional<std::uint32_t>> smooth_server_latencies(std::map<std::string, double>& smoothed,
                                                                            const std::map<std::string, Sample>& fresh);

}  // namespace quality
