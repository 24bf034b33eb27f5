#pragma once
// The content of the active subscription and the local configurations: plain records. Their
// JSON forms are in core/profile_json.hpp and core/node_json.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/node.hpp"
#include "core/model/subscription_meta.hpp"

// The active subscription's content; in memory its node list ends with the local nodes.
struct Profile {
  SubscriptionMeta meta;
  std::vector<Node> nodes;
  std::vector<Skipped> skipped;
  std::vector<std::string> notices;
  std::int64_t fetchedAt = 0;  // Unix milliseconds; 0 when no download produced it
  std::optional<std::string> lastError;
};

// The local WireGuard configurations.
struct LocalFile {
  std::vector<Node> nodes;
};
