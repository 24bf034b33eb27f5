#pragma once
// The records of the active subscription's content. Their JSON forms live beside the
// subscription code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node.hpp"

// The provider's own extension headers; texts only, their users interpret them.
struct TarvelHeaders {
  std::vector<std::string> mirrors;
  std::optional<std::string> routing;
  std::optional<std::string> pingType;
  std::optional<std::string> dnsRemote;
  std::optional<std::string> dnsDirect;
  std::optional<std::string> recommended;
  std::optional<std::string> renewUrl;
  std::optional<std::string> topupUrl;
  std::vector<std::string> fragment;
  std::optional<std::string> fragmentParams;
  std::optional<std::string> announceLevel;
  std::optional<std::string> latestVersion;
  std::optional<std::string> updateUrl;
  std::optional<std::string> updateManifest;
  std::optional<std::string> fallbackUrl;
  std::optional<std::string> newUrl;
  std::optional<std::string> newDomain;
  std::optional<std::string> happRouting;
  bool operator==(const TarvelHeaders&) const = default;
};

// The provider's metadata from the response headers; values keep the provider's units.
struct SubscriptionMeta {
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  std::optional<std::uint64_t> total;
  std::optional<std::int64_t> expire;  // Unix seconds
  std::optional<std::string> title;
  std::optional<std::uint32_t> updateIntervalHours;
  std::optional<std::string> supportUrl;
  std::optional<std::string> webPageUrl;
  std::optional<std::string> announce;
  std::optional<std::int64_t> refillDate;
  std::optional<std::string> providerId;
  std::optional<std::string> pingMode;
  TarvelHeaders tarvel;
  bool operator==(const SubscriptionMeta&) const = default;
};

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
