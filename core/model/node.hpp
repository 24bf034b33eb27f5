#pragma once
// The server record every importer produces and every builder consumes, and the records of
// entries an import refused.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/compact.hpp"
#include "core/base/json/json.hpp"

// Balancer of a provider's complete configuration: member outbounds after re-tagging.
struct Balancer {
  std::vector<json::Value> outbounds{};
  std::vector<std::string> selector{};
  std::optional<json::Value> strategy{};
  std::optional<std::string> fallbackTag{};
  std::optional<json::Value> observatory{};
  std::optional<json::Value> burstObservatory{};
};

// An optional value held behind a pointer, with std::optional's use: a record whose value is
// mostly absent keeps eight bytes for it instead of the whole value. Copies are deep.
template <class T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}
  HeapOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}
  HeapOptional(std::optional<T> value) {
    if (value) value_ = std::make_unique<T>(std::move(*value));
  }
  HeapOptional(const HeapOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  ~HeapOptional() = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  void reset() { value_.reset(); }

 private:
  std::unique_ptr<T> value_;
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
  json::Compact outbound;  // an object, "{}" until filled
  std::vector<json::Value> extraOutbounds;
  HeapOptional<Balancer> balancer;  // rare: only a configuration that balances has one
  std::optional<float> multiplier;
  // Owned by the node; a pointer keeps nodes cheap to move while most have no panel.
  std::shared_ptr<const PanelConfig> panel;
  std::optional<std::string> section;
  std::optional<std::string> description;
  bool local = false;
};

// Why an import refused an entry. Each refusal names its code where it is made; the Russian
// text is for people and is never read back.
enum class RefusalCode : std::uint8_t {
  amnezia,               // AmneziaWG parameters or links
  unknown_format,        // not a link of any known kind
  unsupported_protocol,  // a protocol the engines do not carry
  wireguard_only,
  subscription_link,     // a subscription address pasted where a link belongs
  unsupported_option,    // a transport, security, plugin or obfuscation the engines lack
  invalid_json,
  no_proxy,              // a configuration without a usable proxy outbound
  incomplete,            // a required part is missing
  invalid_link,          // a part is present but malformed
  other,
};

// The lower_snake_case text stored and printed for a code.
constexpr std::string_view refusal_code_name(RefusalCode code) {
  switch (code) {
    case RefusalCode::amnezia: return "amnezia";
    case RefusalCode::unknown_format: return "unknown_format";
    case RefusalCode::unsupported_protocol: return "unsupported_protocol";
    case RefusalCode::wireguard_only: return "wireguard_only";
    case RefusalCode::subscription_link: return "subscription_link";
    case RefusalCode::unsupported_option: return "unsupported_option";
    case RefusalCode::invalid_json: return "invalid_json";
    case RefusalCode::no_proxy: return "no_proxy";
    case RefusalCode::incomplete: return "incomplete";
    case RefusalCode::invalid_link: return "invalid_link";
    case RefusalCode::other: return "other";
  }
  return "other";
}

// A refusal as a check makes it, before the caller gives it the entry's name.
struct Refusal {
  RefusalCode code = RefusalCode::other;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// The error side of a result refused by `code` with `message`.
inline std::unexpected<Refusal> refused(RefusalCode code, std::string message) {
  return std::unexpected(Refusal{code, std::move(message)});
}

// An entry an import refused, kept in the profile and shown to the user. The code is kept as
// its text: stored profiles are read back as they were written.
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
  RefusalCode code = RefusalCode::other;
  bool operator==(const LinkRefusal&) const = default;
};
