#pragma once
// Routing profiles published as happ://routing/ links: base64 JSON with the sites and addresses
// that go direct, through the proxy or are blocked, and the DNS servers to use.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace routing_import {

struct RoutingProfile {
  std::string name = "Happ";  // at most 64 characters
  bool global_proxy = true;
  std::optional<std::string> remote_dns;
  std::optional<std::string> domestic_dns;
  std::vector<std::string> direct;  // sites, then addresses; unchecked texts
  std::vector<std::string> proxy;
  std::vector<std::string> block;
  std::array<std::string, 3> route_order{"block", "proxy", "direct"};  // each "block", "proxy" or "direct"
  std::optional<std::int64_t> last_updated;

  bool operator==(const RoutingProfile&) const = default;
};

// The link asks to switch the provider's routing off.
struct RoutingOff {
  bool operator==(const RoutingOff&) const = default;
};

// A profile to import; `enable` is set by the "onadd" form, clear for "add".
struct RoutingAdd {
  RoutingProfile profile;
  bool enable = false;

  bool operator==(const RoutingAdd&) const = default;
};

using RoutingImport = std::variant<RoutingOff, RoutingAdd>;

// Absent when the text is no routing link or its payload does not decode to a JSON object.
std::optional<RoutingImport> parse_routing_import_link(std::string_view text);

// The texts that are valid rules and not "ext:" rules, in order; every other text is appended,
// unchanged, to `rejected`.
std::vector<std::string> collect_valid_rules(std::span<const std::string> rules, std::vector<std::string>& rejected);

}  // namespace routing_import
