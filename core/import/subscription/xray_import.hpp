#pragma once
// A provider's complete xray configuration into one server record: the chosen proxy outbound,
// the outbounds it dials through, a balancer when the document routes everything to one, and
// the rest of the document for the panel routing mode.
#include <cstddef>
#include <optional>

#include "core/base/json/json.hpp"
#include "core/import/subscription/parsed.hpp"
#include "core/model/node.hpp"

namespace subscription {

// Appends exactly one node or one refusal to `out`. The node's panel takes the document's parts.
void import_xray_json_config(json::Value document, ParsedSubscription& out);

// Absent when the inbound has no text tag.
std::optional<PanelInbound> classify_inbound(const json::Value& inbound);

// Walks a balancer node's members; `parent` must outlive the walk.
struct ExpandedOutbounds {
  const Node* parent = nullptr;
  std::size_t index = 0;
  std::size_t yielded = 0;
};
inline constexpr std::size_t MAX_EXPANDED_MEMBERS = 8;

// One plain node per member outbound that is an object, at most MAX_EXPANDED_MEMBERS; absent
// when the walk is over (at once for a node without a balancer).
std::optional<Node> next_expanded_outbound_node(ExpandedOutbounds& walk);

}  // namespace subscription
