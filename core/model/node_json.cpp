/*
 * Converts server records to and from JSON. A reader fills a fresh local record, as a rule through
 * a table of keys bound to its members, and gives back the finished record or an error, not a
 * half-read one. Reading a node goes down into its balancer and panel configuration, and the
 * writers go down the same way. The two directions have to stay in step: a member that a writer
 * leaves out must be one the reader can do without, and the word tables for enumerations serve
 * both directions by position.
 */
#include "core/model/node_json.hpp"

#include <array>
#include <utility>

#include "core/base/json/members.hpp"

namespace {

// read_panel_object picks these by index and panel_config_field returns the index, so a key moved
// or inserted here shifts both: "dns" is 2 and "target" is 8.
constexpr std::array<std::string_view, 9> kPanelConfigKeys = {
    "outbounds", "routing", "dns", "observatory", "burstObservatory", "sniffing", "inboundTags", "inbounds", "target"};
constexpr std::array<std::string_view, 2> kPanelInboundKeys = {"tag", "kind"};
// The position is the numeric value of InboundKind, used in both directions: proxy is 0, dns 1,
// other 2. A new enumerator needs its word at the same position, as the writer indexes the table
// straight from the enumerator.
constexpr std::array<std::string_view, 3> kInboundKindNames = {"proxy", "dns", "other"};
// The position is the numeric value of PanelTargetKind: outbound is 0, balancer 1.
constexpr std::array<std::string_view, 2> kPanelTargetNames = {"outbound", "balancer"};

}  // namespace

namespace model {
namespace {

// The comparison is exact, so among the panel keys "routing" gives 1 and "Routing" gives nothing.
std::optional<std::size_t> index_of(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (keys[k] == key) return k;
  return std::nullopt;
}

json::Result<PanelInbound> read_panel_inbound(json::Reader in) {
  PanelInbound inbound;
  const auto& k = kPanelInboundKeys;
  auto done = in.read_struct("PanelInbound", {
                                                 json::required(k[0], inbound.tag),
                                                 json::required(k[1], inbound.kind, panel_inbound_kind_variant),
                                             });
  // The read is a statement of its own, so the record is filled before it is moved into the
  // result. The other table-driven readers here keep the same order.
  return json::finish(std::move(done), std::move(inbound));
}

// "inbounds" is the one key with a default, because write_panel_config leaves out an empty list.
// "target" is required and goes through its own reader, since its two members depend on each
// other.
json::Result<PanelConfig> read_panel_object(json::Reader in) {
  PanelConfig p;
  const auto& k = kPanelConfigKeys;
  auto done = in.read_struct("PanelConfig", {
                                                json::required(k[0], p.outbounds),
                                                json::required(k[1], p.routing),  // null is kept
                                                json::optional(k[2], p.dns),
                                                json::optional(k[3], p.observatory),
                                                json::optional(k[4], p.burstObservatory),
                                                json::optional(k[5], p.sniffing),
                                                json::required(k[6], p.inboundTags),
                                                json::with_default(k[7], p.inbounds, read_panel_inbounds),
                                                json::required(k[8], p.target, read_panel_target),
                                            });
  return json::finish(std::move(done), std::move(p));
}

// "outbounds" and "selector" are required because write_balancer emits them even when empty. The
// other four are left out by it when absent, so they must not be required here.
json::Result<Balancer> read_balancer_object(json::Reader in) {
  Balancer b;
  auto done = in.read_struct("Balancer", {
                                             json::required("outbounds", b.outbounds),
                                             json::required("selector", b.selector),
                                             json::with_default("strategy", b.strategy),
                                             json::with_default("fallbackTag", b.fallbackTag),
                                             json::with_default("observatory", b.observatory),
                                             json::with_default("burstObservatory", b.burstObservatory),
                                         });
  return json::finish(std::move(done), std::move(b));
}

}  // namespace

// The members read with a default are the ones write_node may leave out; making one of them
// required would reject nodes this code has written itself. The balancer arrives as a
// std::optional, which HeapOptional converts into its own heap storage.
json::Result<Node> read_node(json::Reader in) {
  Node n;
  // The first nine are needed in a node written as an array too; the rest default.
  auto done = in.read_struct("Node", {
                                         json::required("id", n.id),
                                         json::required("name", n.name),
                                         json::optional("country", n.country),
                                         json::required("protocol", n.protocol),
                                         json::required("transport", n.transport),
                                         json::required("security", n.security),
                                         json::required("address", n.address),
                                         json::required("port", n.port),
                                         json::required("outbound", n.outbound, json::read_compact),  // null is kept
                                         json::with_default("extraOutbounds", n.extraOutbounds),
                                         json::with_default("balancer", n.balancer, read_balancer),
                                         json::with_default("multiplier", n.multiplier),
                                         json::with_default("panel", n.panel, read_panel_config),
                                         json::with_default("section", n.section),
                                         json::with_default("description", n.description),
                                         json::with_default("local", n.local),
                                     });
  return json::finish(std::move(done), std::move(n));
}

json::Result<std::vector<Node>> read_node_list(json::Reader in) { return in.read_list(read_node); }

// read_optional deals with null, so read_balancer_object is left with the object form alone.
json::Result<std::optional<Balancer>> read_balancer(json::Reader in) { return in.read_optional(read_balancer_object); }

json::Result<std::shared_ptr<const PanelConfig>> read_panel_config(json::Reader in) {
  // This is a success holding an empty pointer, not an error; it is what Node::panel holds when
  // there is no panel.
  if (in.is_null()) return nullptr;
  auto p = read_panel_object(in);
  if (!p) return std::unexpected(std::move(p).error());
  // The configuration is moved into a const object, so nodes copied later can share it without one
  // changing it for another.
  return std::make_shared<const PanelConfig>(std::move(*p));
}

json::Result<std::vector<PanelInbound>> read_panel_inbounds(json::Reader in) {
  return in.read_list(read_panel_inbound);
}

// Walks the members once and builds the target as soon as both parts are known. With
// {"tag":"a","kind":"balancer"} the tag is held, the kind then gives balancer, and the held tag is
// read to make {balancer, "a"}. With "kind" first nothing is held and the target is made at "tag".
json::Result<PanelTarget> read_panel_target(json::Reader in) {
  std::optional<PanelTargetKind> kind;
  std::optional<json::Reader> held_tag;  // "tag" before "kind": checked once the kind is known
  std::optional<PanelTarget> target;
  auto done = in.read_object("adjacently tagged enum PanelTarget", [&](const json::Member& m) -> json::Status {
    if (m.key == "kind") {
      // A repeated "kind" fails even if it carries the same word, before its value is looked at.
      if (kind) return std::unexpected(in.duplicate_field(m));
      auto k = panel_target_variant(m.value);
      if (!k) return std::unexpected(std::move(k).error());
      kind = *k;
      // The tag came first and has only been skipped so far, so this is where it is checked to be
      // a string.
      if (held_tag) {
        auto t = make_panel_target(*kind, *held_tag);
        if (!t) return std::unexpected(std::move(t).error());
        target = std::move(*t);
      }
      return {};
    }
    if (m.key == "tag") {
      // Both tests are needed: held_tag marks a tag seen before the kind, target one already read
      // after it.
      if (held_tag || target) return std::unexpected(in.duplicate_field(m));
      if (!kind) {
        // A copy of the reader is kept for later, while skip still steps over the value now. A
        // wrong tag type therefore shows up only after the kind is read: {"tag":5,"kind":"x"}
        // fails on the kind.
        held_tag = m.value;
        return m.value.skip();
      }
      auto t = make_panel_target(*kind, m.value);
      if (!t) return std::unexpected(std::move(t).error());
      target = std::move(*t);
      return {};
    }
    return m.value.skip();
  });
  // The order decides which error is reported: a failed walk first, then a missing "kind", then a
  // missing "tag", so an empty object complains about "kind". Once a kind is present, an empty
  // target can only mean that no tag was given, because a held one would have been turned into a
  // target.
  if (!done) return std::unexpected(std::move(done).error());
  if (!kind) return std::unexpected(in.missing_field("kind"));
  if (!target) return std::unexpected(in.missing_field("tag"));
  return std::move(*target);
}

std::optional<std::size_t> panel_config_field(std::string_view key) { return index_of(kPanelConfigKeys, key); }
std::optional<std::size_t> panel_inbound_field(std::string_view key) { return index_of(kPanelInboundKeys, key); }

// read_variant gives the position of the word in the table, which is also the enumerator's value:
// "dns" gives 1, hence InboundKind::dns.
json::Result<InboundKind> panel_inbound_kind_variant(json::Reader in) {
  auto k = in.read_variant(kInboundKindNames);
  if (!k) return std::unexpected(std::move(k).error());
  return static_cast<InboundKind>(*k);
}

json::Result<PanelTargetKind> panel_target_variant(json::Reader in) {
  auto k = in.read_variant(kPanelTargetNames);
  if (!k) return std::unexpected(std::move(k).error());
  return static_cast<PanelTargetKind>(*k);
}

// Both member orders in read_panel_target end here, so a tag meets the same string check whichever
// came first.
json::Result<PanelTarget> make_panel_target(PanelTargetKind kind, json::Reader tag) {
  auto text = tag.read_string();
  if (!text) return std::unexpected(std::move(text).error());
  return PanelTarget{.kind = kind, .tag = std::move(*text)};
}

// The plain copy already duplicates the balancer, through HeapOptional's deep copy, but only
// shares the panel pointer. The panel is therefore copied into an object of its own; an empty
// pointer stays empty.
Node clone_node(const Node& node) {
  Node copy = node;
  if (node.panel) copy.panel = std::make_shared<const PanelConfig>(*node.panel);
  return copy;
}

}  // namespace model

namespace model {

// Absent members are left out rather than written as null. The two lists are written even when
// empty, since reading back requires their keys.
void write_balancer(json::Writer& out, const Balancer& b) {
  out.begin_object();
  json::json_field_value_list(out, "outbounds", b.outbounds);
  json::json_field_string_list(out, "selector", b.selector);
  if (b.strategy) json::json_field_value(out, "strategy", *b.strategy);
  if (b.fallbackTag) json::json_field_str(out, "fallbackTag", *b.fallbackTag);
  if (b.observatory) json::json_field_value(out, "observatory", *b.observatory);
  if (b.burstObservatory) json::json_field_value(out, "burstObservatory", *b.burstObservatory);
  out.end_object();
}

void write_panel_config(json::Writer& out, const PanelConfig& p) {
  out.begin_object();
  json::json_field_value_list(out, "outbounds", p.outbounds);
  json::json_field_value(out, "routing", p.routing);
  if (p.dns) json::json_field_value(out, "dns", *p.dns);
  if (p.observatory) json::json_field_value(out, "observatory", *p.observatory);
  if (p.burstObservatory) json::json_field_value(out, "burstObservatory", *p.burstObservatory);
  if (p.sniffing) json::json_field_value(out, "sniffing", *p.sniffing);
  json::json_field_string_list(out, "inboundTags", p.inboundTags);
  // An empty list leaves the key out altogether, and the reader's default brings the empty list
  // back.
  if (!p.inbounds.empty()) {
    out.key("inbounds");
    out.begin_array();
    for (const PanelInbound& in : p.inbounds) {
      out.begin_object();
      json::json_field_str(out, "tag", in.tag);
      json::json_field_str(out, "kind", kInboundKindNames[static_cast<std::size_t>(in.kind)]);
      out.end_object();
    }
    out.end_array();
  }
  // "kind" goes before "tag", so reading it back can make the target directly, without holding the
  // tag.
  out.key("target");
  out.begin_object();
  json::json_field_str(out, "kind", kPanelTargetNames[static_cast<std::size_t>(p.target.kind)]);
  json::json_field_str(out, "tag", p.target.tag);
  out.end_object();
  out.end_object();
}

// The members after "outbound" are written only when they hold something, which keeps an ordinary
// node short. A new member of that sort needs a default in read_node as well.
void write_node(json::Writer& out, const Node& n) {
  out.begin_object();
  json::json_field_str(out, "id", n.id);
  json::json_field_str(out, "name", n.name);
  json::json_field_opt_string(out, "country", n.country);
  json::json_field_str(out, "protocol", n.protocol);
  json::json_field_str(out, "transport", n.transport);
  json::json_field_str(out, "security", n.security);
  json::json_field_str(out, "address", n.address);
  json::json_field_u16(out, "port", n.port);
  out.key("outbound");
  json::write_compact_value(out, n.outbound);
  if (!n.extraOutbounds.empty()) json::json_field_value_list(out, "extraOutbounds", n.extraOutbounds);
  if (n.balancer) {
    out.key("balancer");
    write_balancer(out, *n.balancer);
  }
  if (n.multiplier) json::json_field_multiplier(out, n.multiplier);
  if (n.panel) {
    out.key("panel");
    write_panel_config(out, *n.panel);
  }
  // This tests presence, not content: a section holding an empty string is still written and so
  // stays distinct from an absent one.
  if (n.section) json::json_field_str(out, "section", *n.section);
  if (n.description) json::json_field_str(out, "description", *n.description);
  // Only true is written; a missing key reads back as false.
  if (n.local) json::json_field_bool(out, "local", true);
  out.end_object();
}

// The caller must have begun the object and must end it afterwards, as only the array is opened
// and closed here. With no nodes the member is still written, as an empty array.
void write_nodes_field(json::Writer& obj, const std::vector<Node>& nodes) {
  obj.key("nodes");
  obj.begin_array();
  for (const Node& n : nodes) write_node(obj, n);
  obj.end_array();
}

std::string node_compact(const Node& node) {
  json::Writer out;
  write_node(out, node);
  return out.take();
}

}  // namespace model
