#pragma once
// The stored JSON form of servers: `Node`, `Balancer` and the `PanelConfig` a node carries.
//
// Readers are strict: keys match exactly, unknown keys are skipped, a key given twice fails,
// a value of the wrong kind fails the whole read with the reader's text and position. Writers
// emit members in declaration order and work in a compact or a pretty `json::Writer` alike.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/model/node.hpp"

namespace model {

// An array of nodes; fails on anything else or on any element that is not a node.
json::Result<std::vector<Node>> read_node_list(json::Reader in);
json::Result<Node> read_node(json::Reader in);
// null gives no balancer.
json::Result<std::optional<Balancer>> read_balancer(json::Reader in);

// null gives no panel configuration.
json::Result<std::shared_ptr<const PanelConfig>> read_panel_config(json::Reader in);
json::Result<std::vector<PanelInbound>> read_panel_inbounds(json::Reader in);
// Tagged by "kind" with the text under "tag", in either order.
json::Result<PanelTarget> read_panel_target(json::Reader in);
// Member number of a key in the tables of the records; none for a key to skip.
std::optional<std::size_t> panel_config_field(std::string_view key);
std::optional<std::size_t> panel_inbound_field(std::string_view key);
// A variant word; anything else fails with "unknown variant `X`, expected …".
json::Result<InboundKind> panel_inbound_kind_variant(json::Reader in);
json::Result<PanelTargetKind> panel_target_variant(json::Reader in);
// The target from a "tag" value that came before "kind"; fails unless it is a string.
json::Result<PanelTarget> make_panel_target(PanelTargetKind kind, json::Reader tag);

// A copy that shares nothing with the source, the panel configuration included.
Node clone_node(const Node& node);

}  // namespace model

namespace model {

// One node object.
void write_node(json::Writer& out, const Node& node);
// The member "nodes" with the array of nodes, into the object `obj` is writing.
void write_nodes_field(json::Writer& obj, const std::vector<Node>& nodes);
// The same member through a pretty writer; members, order and omissions as the compact one.
inline void write_nodes_field_pretty(json::Writer& obj, const std::vector<Node>& nodes) {
  write_nodes_field(obj, nodes);
}
void write_balancer(json::Writer& out, const Balancer& balancer);
void write_panel_config(json::Writer& out, const PanelConfig& panel);

// A node as compact text.
std::string node_compact(const Node& node);

}  // namespace model
