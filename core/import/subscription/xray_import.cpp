/*
 * Turns one xray configuration document into one node or one refusal with a reason.
 * import_xray_json_config indexes the outbounds by tag, lets import_balancer try first, and takes
 * a single proxy outbound when that gives nothing. Either way the dial-through chain is copied
 * beside the node under new "dep-" tags, while the panel keeps the document's own outbounds and
 * tags. The tag table points into the document, so build_panel, which moves parts out of it, has
 * to run after the other readers. next_expanded_outbound_node later unfolds a balancer node into
 * plain nodes, one per call.
 */
#include "core/import/subscription/xray_import.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/base/json/access.hpp"
#include "core/base/lists.hpp"
#include "core/import/links.hpp"
#include "core/import/naming.hpp"
#include "core/import/wireguard.hpp"
#include "core/model/outbound.hpp"

namespace {

using TagTable = std::unordered_map<std::string, const json::Value*>;

// The member as a text; absent when missing or not a text.
std::optional<std::string_view> text_member(const json::Value& v, std::string_view key) {
  const std::string* m = json::string_member(v, key);
  return m != nullptr ? std::optional<std::string_view>(*m) : std::nullopt;
}

std::string_view text_or_empty(const json::Value& v, std::string_view key) { return text_member(v, key).value_or(""); }

bool is_proxy_protocol(std::string_view protocol) { return lists::contains(lists::SELECTABLE_PROTOCOLS, protocol); }

bool has_proxy_protocol(const json::Value& outbound) {
  const auto p = text_member(outbound, "protocol");
  return p && is_proxy_protocol(*p);
}

// The views point into the JSON outbound that server_of read, so a Server must not outlive that
// value or be used after it is moved.
struct Server {
  std::string_view address;  // empty when not a text; an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;
  std::string_view credential;
  bool has_endpoint() const { return !address.empty() && port.has_value(); }
};

// Providers write "[2001:db8::1]" as xray accepts it; server records, like share links, hold the
// bare literal so host checks and bypass rules can read it as an address.
std::string_view without_brackets(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    return address.substr(1, address.size() - 2);
  return address;
}

// The first `vnext` entry, else the first `servers` entry, else `settings` itself.
Server server_of(const json::Value& outbound) {
  const json::Value* server = json::outbound_server_entry(outbound);
  if (!server) return {};
  Server s;
  s.address = without_brackets(text_or_empty(*server, "address"));
  s.port = outbound::json_port(json::member(*server, "port"));
  const json::Value* user = json::first_element(json::member(*server, "users"));
  // The credential is the first user's id, else the entry's own id, else its password. An id that
  // is present as text wins even when empty. The result goes into node fingerprints, not into the
  // outbound.
  if (auto id = user ? text_member(*user, "id") : std::nullopt) {
    s.credential = *id;
  } else if (auto own_id = text_member(*server, "id")) {
    s.credential = *own_id;
  } else {
    s.credential = text_or_empty(*server, "password");
  }
  return s;
}

const json::Value* stream_settings(const json::Value& outbound) { return json::member(outbound, "streamSettings"); }

std::string transport_of(const json::Value& outbound) {
  const json::Value* stream = stream_settings(outbound);
  const auto network = stream ? text_member(*stream, "network") : std::nullopt;
  // A missing network and the name "tcp" both become "raw", so the two spellings give a single
  // node the same id.
  if (!network || *network == "tcp") return "raw";
  return std::string(*network);
}

std::string security_of(const json::Value& outbound) {
  const json::Value* stream = stream_settings(outbound);
  const auto security = stream ? text_member(*stream, "security") : std::nullopt;
  return security ? std::string(*security) : "none";
}

std::string_view server_name_of(const json::Value& outbound) {
  const json::Value* stream = stream_settings(outbound);
  if (!stream) return "";
  // REALITY is asked before TLS. A block without a text serverName lets the search go on, but an
  // empty one ends it.
  for (const char* settings : {"realitySettings", "tlsSettings"}) {
    if (const json::Value* s = json::member(*stream, settings))
      if (auto name = text_member(*s, "serverName")) return *name;
  }
  return "";
}

// Rewrites `streamSettings.sockopt.dialerProxy` to its "dep-" form; answers the old tag.
std::optional<std::string> rewrite_dialer_proxy(json::Value& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  const auto stream = outbound.find("streamSettings");
  if (stream == outbound.end() || !stream->is_object()) return std::nullopt;
  const auto sockopt = stream->find("sockopt");
  if (sockopt == stream->end() || !sockopt->is_object()) return std::nullopt;
  const auto dialer = sockopt->find("dialerProxy");
  if (dialer == sockopt->end() || !dialer->is_string()) return std::nullopt;
  std::string tag = dialer->get<std::string>();
  *dialer = "dep-" + tag;
  return tag;
}

// Rewrites the copy's dial-through chain and answers the outbounds it dials through, each
// re-tagged "dep-"; a chain ends at a tag seen before or at one the table lacks. Every tag has
// one successor, so once the walk meets a dependency tag in `known` (from an earlier walk), the rest
// of the chain is known too and the walk stops there: balancer members that share a long chain
// then cost one walk, not one each.
std::vector<json::Value> resolve_dependencies(json::Value& copy, const TagTable& tags,
                                              const std::unordered_set<std::string>* known = nullptr) {
  // Take a copy that dials through "a", where "a" dials "b" and "b" dials "a". The copy now names
  // "dep-a", and the walk adds "dep-a" dialling "dep-b", then "dep-b" dialling "dep-a". The next
  // tag "a" is already visited, so the walk ends with two dependencies and the loop intact.
  std::vector<json::Value> deps;
  std::unordered_set<std::string> visited;
  std::optional<std::string> next = rewrite_dialer_proxy(copy);
  while (next && !visited.contains(*next)) {
    // known holds new tags, hence the prefix. The reference to this dependency is already
    // rewritten, so stopping here leaves it pointing at the copy from the earlier walk.
    if (known && known->contains("dep-" + *next)) break;
    const auto found = tags.find(*next);
    if (found == tags.end()) break;
    visited.insert(*next);
    // Has to be a copy, since the table's outbound must keep its own tag and dialer for the panel
    // and for other walks.
    json::Value dep = *found->second;
    dep["tag"] = "dep-" + *next;
    next = rewrite_dialer_proxy(dep);
    deps.push_back(std::move(dep));
  }
  return deps;
}

// A key beyond the five listed is taken as a condition that narrows the rule, so a rule with
// "domain" or "port" does not qualify. A text balancerTag is accepted without looking the balancer
// up, while an outboundTag must lead through the table to an outbound with a selectable protocol.
bool is_catch_all_rule(const json::Value& rule, const TagTable& tags) {
  if (!rule.is_object()) return false;
  for (const auto& [key, value] : rule.items()) {
    if (key != "type" && key != "network" && key != "outboundTag" && key != "balancerTag" && key != "ruleTag")
      return false;
  }
  if (text_member(rule, "balancerTag")) return true;
  const auto outbound_tag = text_member(rule, "outboundTag");
  if (!outbound_tag) return false;
  const auto found = tags.find(std::string(*outbound_tag));
  return found != tags.end() && has_proxy_protocol(*found->second);
}

// The last rule that sends all traffic to a balancer or to a proxy outbound.
const json::Value* catch_all_rule(const json::Value& routing, const TagTable& tags) {
  const json::Value* rules = json::member(routing, "rules");
  if (!rules || !rules->is_array()) return nullptr;
  for (auto it = rules->rbegin(); it != rules->rend(); ++it)
    if (is_catch_all_rule(*it, tags)) return &*it;
  return nullptr;
}

// A copy whose `subjectSelector` texts carry the "b-" prefix of the re-tagged members.
json::Value prefixed_observatory(const json::Value& observatory) {
  json::Value copy = observatory;
  if (!copy.is_object()) return copy;
  const auto selector = copy.find("subjectSelector");
  if (selector == copy.end() || !selector->is_array()) return copy;
  json::Value prefixed = json::Value::array();
  for (const json::Value& s : *selector)
    if (s.is_string()) prefixed.push_back("b-" + s.get<std::string>());
  // Entries that are not texts are dropped. If no text remains, the selector stays as it was
  // rather than becoming empty.
  if (!prefixed.empty()) *selector = std::move(prefixed);
  return copy;
}

std::optional<json::Value> copy_member(const json::Value& v, std::string_view key) {
  if (const json::Value* m = json::member(v, key)) return *m;
  return std::nullopt;
}

std::string_view tag_or_empty(const json::Value& outbound) { return text_or_empty(outbound, "tag"); }

// Selector prefixes reduced to a sorted set in which none is a prefix of another, so the one
// candidate for a tag is the greatest prefix not above it: a long selector against many
// outbounds stays fast.
class PrefixSet {
 public:
  explicit PrefixSet(std::vector<std::string_view> prefixes) {
    // Sorting puts a prefix ahead of the texts it starts, so comparing with the last kept one is
    // enough: "us", "de", "us-1" sort to "de", "us", "us-1" and leave "de" and "us". An empty text
    // sorts first, absorbs the rest and matches any tag.
    std::sort(prefixes.begin(), prefixes.end());
    for (std::string_view p : prefixes)
      if (sorted_.empty() || !p.starts_with(sorted_.back())) sorted_.push_back(p);
  }
  bool matches(std::string_view tag) const {
    // upper_bound steps past an equal prefix, so a tag identical to one still matches. For "us-2"
    // against "de" and "us" it gives the end, and the entry before it, "us", fits; for "eu" the
    // entry before is "de", which does not.
    const auto above = std::upper_bound(sorted_.begin(), sorted_.end(), tag);
    return above != sorted_.begin() && tag.starts_with(*std::prev(above));
  }

 private:
  // Views into the selector's JSON texts, which must outlive the set.
  std::vector<std::string_view> sorted_;
};

// What the balancer attempt gives when it works.
struct BalancerImport {
  Node node;  // address, port, protocol, transport, security, outbound, extraOutbounds, id, balancer
};

// An empty answer is not an error: the caller then imports a single outbound. It is given when a
// link is missing on the way from catch-all rule to balancer to selector to a first member with an
// endpoint, or when the last catch-all rule names an outbound instead. Members are copied before
// they are re-tagged, so the document stays untouched for the single import and the panel.
std::optional<BalancerImport> import_balancer(const json::Value& document, const json::Value& outbounds,
                                              const TagTable& tags) {
  const json::Value* routing = json::member(document, "routing");
  if (!routing) return std::nullopt;
  const json::Value* balancers = json::member(*routing, "balancers");
  if (!balancers || !balancers->is_array() || balancers->empty()) return std::nullopt;
  const json::Value* rule = catch_all_rule(*routing, tags);
  if (!rule) return std::nullopt;
  const auto balancer_tag = text_member(*rule, "balancerTag");
  if (!balancer_tag) return std::nullopt;
  const auto balancer = std::find_if(balancers->begin(), balancers->end(),
                                     [&](const json::Value& b) { return text_member(b, "tag") == balancer_tag; });
  if (balancer == balancers->end()) return std::nullopt;
  const json::Value* selector = json::member(*balancer, "selector");
  if (!selector || !selector->is_array()) return std::nullopt;
  std::vector<std::string_view> prefixes;
  for (const json::Value& s : *selector)
    if (s.is_string()) prefixes.emplace_back(s.get_ref<const std::string&>());

  const PrefixSet member_prefixes(prefixes);
  std::vector<const json::Value*> members;
  for (const json::Value& o : outbounds)
    if (has_proxy_protocol(o) && member_prefixes.matches(tag_or_empty(o))) members.push_back(&o);
  if (members.empty()) return std::nullopt;
  // The first member lends the node its address, port and protocol, so without an endpoint there
  // the attempt is given up. Later members may lack one and then get port 0 in their key.
  const Server first = server_of(*members.front());
  if (!first.has_endpoint()) return std::nullopt;

  BalancerImport result;
  Node& node = result.node;
  Balancer b;
  std::vector<std::string> keys;
  const auto fallback = text_member(*balancer, "fallbackTag");
  bool fallback_is_member = false;
  std::unordered_set<std::string> resolved;  // tags of the dependencies in extraOutbounds
  for (const json::Value* m : members) {
    const Server s = server_of(*m);
    keys.push_back(fmt::format("{}:{}:{}", s.address, s.has_endpoint() ? *s.port : 0, s.credential));
    if (fallback && tag_or_empty(*m) == *fallback) fallback_is_member = true;
    json::Value copy = *m;
    copy["tag"] = "b-" + std::string(tag_or_empty(*m));
    // For two members that dial through "hop", the first walk yields "dep-hop"; the second
    // rewrites its member's reference and stops at once, as resolved already has that tag. A walk
    // has finished before the loop body adds to resolved.
    for (json::Value& dep : resolve_dependencies(copy, tags, &resolved)) {
      if (resolved.insert(std::string(tag_or_empty(dep))).second) node.extraOutbounds.push_back(std::move(dep));
    }
    b.outbounds.push_back(std::move(copy));
  }

  const json::Value& lead = *members.front();
  node.protocol = std::string(text_or_empty(lead, "protocol"));
  node.transport = transport_of(lead);
  node.security = security_of(lead);
  node.address = std::string(first.address);
  node.port = *first.port;
  // Taken from the re-tagged copy and not from lead, so that its dialerProxy names the "dep-" tags
  // in extraOutbounds.
  node.outbound = json::compact_without(b.outbounds.front(), "tag");

  // Sorting makes the id independent of the order in which the document lists the members. keys
  // must not change afterwards, since id_texts holds views into it.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string_view> id_texts{"balancer"};
  id_texts.insert(id_texts.end(), keys.begin(), keys.end());
  node.id = wireguard::fingerprint_strings(id_texts);

  // The prefix goes on selectors as well as tags, so they keep matching: "us" picked "us-1", and
  // "b-us" picks "b-us-1".
  for (std::string_view p : prefixes) b.selector.push_back("b-" + std::string(p));
  b.strategy = copy_member(*balancer, "strategy");
  // A fallback outside the members is dropped: it gets no "b-" copy, so the new tag would name
  // nothing.
  if (fallback && fallback_is_member) b.fallbackTag = "b-" + std::string(*fallback);
  if (const json::Value* o = json::member(document, "observatory")) b.observatory = prefixed_observatory(*o);
  if (const json::Value* o = json::member(document, "burstObservatory")) b.burstObservatory = prefixed_observatory(*o);
  node.balancer = std::move(b);
  return result;
}

// The first outbound tagged "proxy", else the first with a proxy protocol.
const json::Value* default_proxy_outbound(const json::Value& outbounds) {
  for (const json::Value& o : outbounds)
    if (text_member(o, "tag") == "proxy") return &o;
  for (const json::Value& o : outbounds)
    if (has_proxy_protocol(o)) return &o;
  return nullptr;
}

// The member taken out of the document, which is read no more once the panel is built.
std::optional<json::Value> take_member(json::Value& document, std::string_view key) {
  if (json::Value* m = json::member(document, key)) return std::move(*m);
  return std::nullopt;
}

// Built last: the rest of the document moves into the panel rather than being copied, so the
// outbounds (and `tags`, which points into them) are not read after it.
std::shared_ptr<const PanelConfig> build_panel(json::Value& document, const json::Value& outbounds,
                                               const TagTable& tags) {
  PanelConfig panel;
  // Routing moves first so that the rule found below points into panel.routing. The rule's tag is
  // copied out before panel itself is moved.
  if (auto routing = take_member(document, "routing")) panel.routing = std::move(*routing);
  if (const json::Value* rule = catch_all_rule(panel.routing, tags)) {
    if (auto balancer_tag = text_member(*rule, "balancerTag")) {
      panel.target = {PanelTargetKind::balancer, std::string(*balancer_tag)};
    } else {
      // The dereference holds because is_catch_all_rule accepts a rule without a text balancerTag
      // only when its outboundTag is a text.
      panel.target = {PanelTargetKind::outbound, std::string(*text_member(*rule, "outboundTag"))};
    }
  } else {
    const json::Value* proxy = default_proxy_outbound(outbounds);
    const auto tag = proxy ? text_member(*proxy, "tag") : std::nullopt;
    // Without a tag the panel has no target to route to, so the node is imported with a null
    // panel.
    if (!tag) return nullptr;
    panel.target = {PanelTargetKind::outbound, std::string(*tag)};
  }
  // import_xray_json_config has checked that outbounds is an array, which the dereference and
  // get_ref rely on.
  panel.outbounds = std::move(json::member(document, "outbounds")->get_ref<json::Value::array_t&>());
  panel.dns = take_member(document, "dns");
  panel.observatory = take_member(document, "observatory");
  panel.burstObservatory = take_member(document, "burstObservatory");
  if (json::Value* inbounds = json::member(document, "inbounds"); inbounds && inbounds->is_array()) {
    for (json::Value& inbound : *inbounds) {
      // The first inbound with a sniffing member supplies it for the whole panel, whether or not
      // that inbound has a tag.
      if (!panel.sniffing) panel.sniffing = take_member(inbound, "sniffing");
      if (auto classified = subscription::classify_inbound(inbound)) {
        panel.inboundTags.push_back(classified->tag);
        panel.inbounds.push_back(std::move(*classified));
      }
    }
  }
  return std::make_shared<const PanelConfig>(std::move(panel));
}

// "VLESS" or "Trojan" for the plaintext refusal.
std::string_view plaintext_label(std::string_view protocol) { return protocol == "trojan" ? "Trojan" : "VLESS"; }

}  // namespace

namespace subscription {

void import_xray_json_config(json::Value document, ParsedSubscription& out) {
  const naming::DescriptionSplit remarks = naming::split_server_description(text_or_empty(document, "remarks"));
  std::optional<std::string> description = remarks.description;
  // meta.serverDescription replaces the description from the remarks only when it decodes;
  // otherwise the one from the remarks stays.
  if (const json::Value* meta = json::member(document, "meta"))
    if (auto text = text_member(*meta, "serverDescription"))
      if (auto decoded = naming::decode_server_description(*text)) description = std::move(decoded);

  const json::Value* outbounds = json::member(document, "outbounds");
  if (!outbounds || !outbounds->is_array()) {
    out.skipped.push_back(
        links::new_skipped(std::string(remarks.name), {RefusalCode::no_proxy, "в конфиге нет outbounds"}));
    return;
  }
  TagTable tags;
  // With duplicate tags the last outbound wins. The pointers stay valid because the array is not
  // changed until build_panel.
  for (const json::Value& o : *outbounds)
    if (auto tag = text_member(o, "tag")) tags[std::string(*tag)] = &o;

  Node node;
  if (auto balanced = import_balancer(document, *outbounds, tags)) {
    node = std::move(balanced->node);
  } else {
    const json::Value* chosen = default_proxy_outbound(*outbounds);
    if (!chosen) {
      out.skipped.push_back(
          links::new_skipped(std::string(remarks.name), {RefusalCode::no_proxy, "в конфиге нет прокси-outbound"}));
      return;
    }
    const std::string_view protocol = text_or_empty(*chosen, "protocol");
    if (!is_proxy_protocol(protocol)) {
      out.skipped.push_back(links::new_skipped(
          std::string(remarks.name),
          {RefusalCode::unsupported_protocol, fmt::format("протокол {} пока не поддерживается", protocol)}));
      return;
    }
    const Server server = server_of(*chosen);
    if (!server.has_endpoint()) {
      out.skipped.push_back(
          links::new_skipped(std::string(remarks.name), {RefusalCode::incomplete, "нет адреса сервера"}));
      return;
    }
    // An unspecified address, or port 0 or 1, exempts an outbound from the plaintext refusal, so
    // it still becomes a node. "[::]" counts too, as server_of strips the brackets.
    const bool placeholder = server.address == "::" || server.address == "0.0.0.0" || *server.port < 2;
    if (!placeholder && outbound::outbound_plaintext_to_public(*chosen)) {
      out.skipped.push_back(
          links::new_skipped(std::string(remarks.name),
                             {RefusalCode::unsupported_option,
                              fmt::format("{} без TLS к публичному адресу: тип защиты none в Xray 26 не поддерживается",
                                          plaintext_label(protocol))}));
      return;
    }
    node.protocol = std::string(protocol);
    node.transport = transport_of(*chosen);
    node.security = security_of(*chosen);
    node.address = std::string(server.address);
    node.port = *server.port;
    json::Value main = *chosen;  // its dial-through chain is re-tagged
    // Has to run before compact_without, as it rewrites main's dialerProxy to the tag of the first
    // dependency.
    node.extraOutbounds = resolve_dependencies(main, tags);
    node.outbound = json::compact_without(main, "tag");
    const std::string port = std::to_string(node.port);
    // The display name is left out, so a renamed server keeps its id, while a new credential,
    // security or server name changes it.
    node.id = wireguard::fingerprint_strings(
        {node.protocol, node.address, port, server.credential, node.transport, node.security, server_name_of(*chosen)});
  }

  naming::NameSplit name = naming::split_name_multiplier(remarks.name);
  node.name = name.name.empty() ? fmt::format("{}:{}", node.address, node.port) : std::move(name.name);
  node.country = std::move(name.country);
  node.multiplier = name.multiplier;
  node.description = std::move(description);
  node.panel = build_panel(document, *outbounds, tags);
  out.nodes.push_back(std::move(node));
}

std::optional<PanelInbound> classify_inbound(const json::Value& inbound) {
  const auto tag = text_member(inbound, "tag");
  if (!tag) return std::nullopt;
  PanelInbound result{.tag = std::string(*tag), .kind = InboundKind::other};
  const std::string_view protocol = text_or_empty(inbound, "protocol");
  const auto is_53 = [](const json::Value* port) { return port && port->is_number_integer() && *port == 53; };
  if (protocol == "http" || protocol == "socks" || protocol == "mixed") {
    result.kind = InboundKind::proxy;
  } else if (protocol == "tunnel" || protocol == "dokodemo-door") {
    const json::Value* settings = json::member(inbound, "settings");
    // For a tunnel, the port in settings is the destination and the inbound's own is where it
    // listens, so one that listens on 1053 and forwards to 53 is classified as dns as well.
    if ((settings && is_53(json::member(*settings, "port"))) || is_53(json::member(inbound, "port")))
      result.kind = InboundKind::dns;
  }
  return result;
}

namespace {

// The first WireGuard peer's endpoint, when the member has one.
std::optional<ip::Endpoint> wireguard_endpoint(const json::Value& member_outbound) {
  const json::Value* settings = json::member(member_outbound, "settings");
  const json::Value* peer = settings ? json::first_element(json::member(*settings, "peers")) : nullptr;
  const auto endpoint = peer ? text_member(*peer, "endpoint") : std::nullopt;
  return endpoint ? ip::split_endpoint(*endpoint) : std::nullopt;
}

}  // namespace

std::optional<Node> next_expanded_outbound_node(ExpandedOutbounds& walk) {
  if (!walk.parent || !walk.parent->balancer) return std::nullopt;
  const Node& parent = *walk.parent;
  const std::vector<json::Value>& members = parent.balancer->outbounds;
  // index counts the members looked at and yielded the nodes given out, so an entry that is not an
  // object uses up no place. With ten members of which the third is not an object, the walk gives
  // eight nodes and stops with index at 9.
  while (walk.yielded < MAX_EXPANDED_MEMBERS && walk.index < members.size()) {
    const json::Value& m = members[walk.index++];
    if (!m.is_object()) continue;
    ++walk.yielded;
    Node node;
    // Id, name, protocol, transport and security are the parent's and are not read from the
    // member. The dependencies are copied whole, as the list does not record which member dials
    // through which. The panel and the balancer keep their defaults.
    node.id = parent.id;
    node.name = parent.name;
    node.country = parent.country;
    node.protocol = parent.protocol;
    node.transport = parent.transport;
    node.security = parent.security;
    node.extraOutbounds = parent.extraOutbounds;
    node.multiplier = parent.multiplier;
    node.section = parent.section;
    node.description = parent.description;
    node.local = parent.local;
    node.outbound = json::compact_without(m, "tag");
    std::string address;
    std::optional<std::uint16_t> port;
    if (auto endpoint = wireguard_endpoint(m)) {
      address = std::move(endpoint->host);
      port = endpoint->port;
    } else {
      const Server server = server_of(m);
      address = server.address;
      port = server.port;
    }
    // Address and port fall back separately, so a member with just an address takes the parent's
    // port.
    node.address = address.empty() ? parent.address : std::move(address);
    node.port = port.value_or(parent.port);
    return node;
  }
  return std::nullopt;
}

}  // namespace subscription
