#pragma once
// Server cool-down after failures and failing transport families. The failure record belongs to
// engine control, which updates it under its own lock; these functions only read it.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/model/node.hpp"

namespace auto_health {

enum class TransportFamily : std::uint8_t {
  udp = 0,            // hysteria, tuic, wireguard, kcp, quic
  reality_tcp = 1,    // REALITY over plain TCP
  reality_other = 2,  // REALITY over another transport
  tls = 3,
  other = 4,
  not_applicable = 255,  // a node with a balancer
};

struct ServerFailure {
  std::int64_t last = 0;    // Unix milliseconds of the latest failure
  std::uint32_t count = 0;  // failures in the current series
  TransportFamily family = TransportFamily::other;
};

struct AutoHealthState {
  std::unordered_map<std::string, ServerFailure> failures;           // by node id
  std::unordered_map<TransportFamily, std::int64_t> family_marks;    // latest success per family
};

enum class HealthVerdict : std::uint8_t { usable = 0, family_failing = 1, cooling_down = 2 };

TransportFamily transport_family(const Node& node);

// At least two servers of the family failed within the last 10 minutes and after its latest
// success.
bool family_failing(const AutoHealthState& state, TransportFamily family, std::int64_t now);

HealthVerdict server_health_verdict(const AutoHealthState& state, const Node& node, std::int64_t now);

}  // namespace auto_health
