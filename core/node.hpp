#pragma once
// The server record every importer produces and every builder consumes, and the records of
// entries an import refused.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

// Balancer of a provider's complete configuration: member outbounds after re-tagging.
struct Balancer {
  std::vector<json::Value> outbounds{};
  std::vector<std::string> selector{};
  std::optional<json::Value> strategy{};
  std::optional<std::string> fallbackTag{};
  std::optional<json::Value> observatory{};
  std::optional<json::Value> burstObservatory{};
};

enum class InboundKind { proxy, dns, other };

struct PanelInbound {
  std::string tag;
  InboundKind kind = InboundKind::other;
};

enum class PanelTargetKind { outbound, balancer };

struct PanelTarget {
  PanelTargetKind kind = PanelTargetKind::outbound;
  std::string tag;
};

// The rest of a provider's complete configuration, kept for the panel routing mode.
struct PanelConfig {
  std::vector<json::Value> outbounds;
  json::Value routing = json::Value::object();
  std::optional<json::Value> dns;
  std::optional<json::Value> observatory;
  std::optional<json::Value> burstObservatory;
  std::optional<json::Value> sniffing;
  std::vector<std::string> inboundTags;
  std::vector<PanelInbound> inbounds;
  PanelTarget target;
};

struct Node {
  std::string id;
  std::string name;
  std::optional<std::string> country;
  std::string protocol;
  std::string transport;
  std::string security;
  std::string address;
  std::uint16_t port = 0;
  json::Value outbound = json::Value::object();
  std::vector<json::Value> extraOutbounds;
  std::optional<Balancer> balancer;
  std::optional<float> multiplier;
  // Owned by the node; a pointer keeps nodes cheap to move while most have no panel.
  std::shared_ptr<const PanelConfig> panel;
  std::optional<std::string> section;
  std::optional<std::string> description;
  bool local = false;
};

// An entry an import refused, kept in the profile and shown to the user.
struct Skipped {
  std::string name;
  std::string reason;
  std::string code;
  bool operator==(const Skipped&) const = default;
};

// What a share-link parser answers instead of a node.
struct LinkRefusal {
  std::string name;
  std::string message;
  bool operator==(const LinkRefusal&) const = default;
};
