#pragma once
// A subscription provider's metadata, read from the response headers of a download, with the
// product's own extension record. Plain records; their JSON form lives with the store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The provider's product-specific settings, members in declaration order.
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

struct SubscriptionMeta {
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  std::optional<std::uint64_t> total;
  std::optional<std::int64_t> expire;  // Unix seconds, as the provider sends it
  std::optional<std::string> title;
  std::optional<std::uint32_t> updateIntervalHours;
  std::optional<std::string> supportUrl;
  std::optional<std::string> webPageUrl;
  std::optional<std::string> announce;
  std::optional<std::int64_t> refillDate;  // in the provider's unit
  std::optional<std::string> providerId;
  std::optional<std::string> pingMode;
  TarvelHeaders tarvel;
  bool operator==(const SubscriptionMeta&) const = default;
};
