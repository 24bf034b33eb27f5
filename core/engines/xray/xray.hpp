#pragma once
// xray: the complete configuration of the main road (one node and its options).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"

namespace xray {

// A node read back from an edited file can hold outbounds that are not JSON objects.
struct BuildRefusal {
  std::string message;
  bool operator==(const BuildRefusal&) const = default;
};

// The document engine control starts; refused only for a damaged node (an outbound, balancer
// member or extra outbound that is not a JSON object).
std::expected<json::Value, BuildRefusal> build_xray_config(const Node& node, const options::XrayOptions& options);

}  // namespace xray
