#pragma once
// The records of the active subscription's content. Their JSON forms live beside the
// subscription code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/node.hpp"
#include "desktop/settings.hpp"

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

namespace profiles {

// Enumerations the profile and the settings share: a name as a string or as {"name": null};
// anything else fails with the reader's message, which lists the accepted names.
json::Result<settings::RoutingMode> read_routing_mode(json::Reader in);
json::Result<settings::PingType> read_ping_type(json::Reader in);
json::Result<settings::PingMode> read_ping_mode(json::Reader in);
json::Result<settings::RoutingMode> routing_mode_from_json(const json::Value& value);
json::Result<settings::PingType> ping_type_from_json(const json::Value& value);
json::Result<settings::PingMode> ping_mode_from_json(const json::Value& value);

}  // namespace profiles
