/*
 * Reads facts out of engine outbounds held as JSON (server address, port, tag, dialer) and offers
 * small helpers for addresses, CIDR text and JSON editing. The private lookups return pointers
 * into the caller's value and answer null for a missing member or a wrong type, so the public
 * functions can chain them without exceptions and end in an empty result. Address and port both
 * try WireGuard peers first and then the common server object, and outbound_endpoint joins the
 * two. Two functions work as generators: the caller keeps a position and calls again until nothing
 * comes back.
 */
#include "core/outbound.hpp"

#include <algorithm>

#include "core/lists.hpp"
#include "core/text.hpp"

namespace xray {
namespace {

// The result points into v, so it holds only while v lives and is not changed. The object test
// comes first because find is meant for objects; arrays, texts and null simply have no members.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

bool protocol_in(const json::Value& outbound, std::span<const std::string_view> protocols) {
  const std::string* protocol = string_member(outbound, "protocol");
  return protocol != nullptr && std::ranges::find(protocols, *protocol) != protocols.end();
}

// settings.vnext[0], else settings.servers[0], else settings; null when an array is empty.
const json::Value* server_object(const json::Value& outbound) {
  const json::Value* settings = member(outbound, "settings");
  if (settings == nullptr) return nullptr;
  // The first of the two that is an array decides. With "vnext" an empty array the answer is null,
  // even if "servers" has entries; a "vnext" that is not an array is passed over.
  for (std::string_view list : {"vnext", "servers"}) {
    const json::Value* entries = member(*settings, list);
    if (entries != nullptr && entries->is_array()) return entries->empty() ? nullptr : &entries->front();
  }
  return settings;
}

}  // namespace

std::vector<Endpoint> wireguard_peer_endpoints(const json::Value& outbound) {
  std::vector<Endpoint> endpoints;
  const std::string* protocol = string_member(outbound, "protocol");
  if (protocol == nullptr || *protocol != "wireguard") return endpoints;
  const json::Value* settings = member(outbound, "settings");
  const json::Value* peers = settings == nullptr ? nullptr : member(*settings, "peers");
  if (peers == nullptr || !peers->is_array()) return endpoints;
  for (const json::Value& peer : *peers) {
    const std::string* endpoint = string_member(peer, "endpoint");
    if (endpoint == nullptr) continue;
    // Peers without a usable endpoint are skipped, not reported, so positions in the result need
    // not match positions in "peers".
    if (auto split = wireguard::split_endpoint(*endpoint)) endpoints.push_back(std::move(*split));
  }
  return endpoints;
}

std::optional<std::string> outbound_server_address(const json::Value& outbound) {
  // Takes the first usable peer, as outbound_server_port does, so host and port come from the same
  // peer. Outbounds of other protocols give an empty list and go on to the server object.
  if (auto peers = wireguard_peer_endpoints(outbound); !peers.empty()) return std::move(peers.front().host);
  const json::Value* server = server_object(outbound);
  if (server == nullptr) return std::nullopt;
  const std::string* address = string_member(*server, "address");
  if (address == nullptr || address->empty()) return std::nullopt;
  return *address;
}

std::optional<std::uint16_t> json_port(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // Zero is accepted and 65535 is the largest port. Texts such as "443" and floating-point numbers
  // such as 443.0 are refused, not converted.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() < 65536)
    return static_cast<std::uint16_t>(value->get<std::uint64_t>());
  // Reached by numbers stored as signed, where the lower bound matters: -1 must not wrap to 65535.
  // An unsigned 70000 also gets here and fails the upper bound.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() < 65536)
    return static_cast<std::uint16_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint16_t> outbound_server_port(const json::Value& outbound) {
  if (const auto peers = wireguard_peer_endpoints(outbound); !peers.empty()) return peers.front().port;
  const json::Value* server = server_object(outbound);
  return json_port(server == nullptr ? nullptr : member(*server, "port"));
}

std::optional<Endpoint> outbound_endpoint(const json::Value& outbound) {
  auto host = outbound_server_address(outbound);
  const auto port = outbound_server_port(outbound);
  // Half an endpoint counts as none: a host without a valid port gives nothing.
  if (!host || !port) return std::nullopt;
  return Endpoint{std::move(*host), *port};
}

std::optional<std::string> outbound_tag(const json::Value& value) {
  const std::string* tag = string_member(value, "tag");
  return tag ? std::optional<std::string>(*tag) : std::nullopt;
}

std::optional<std::string> json_string(const json::Value& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

std::optional<std::string> outbound_dialer_proxy(const json::Value& outbound) {
  const json::Value* stream = member(outbound, "streamSettings");
  const json::Value* sockopt = stream == nullptr ? nullptr : member(*stream, "sockopt");
  const std::string* dialer = sockopt == nullptr ? nullptr : string_member(*sockopt, "dialerProxy");
  return dialer ? std::optional<std::string>(*dialer) : std::nullopt;
}

bool is_selected_proxy_outbound(std::span<const std::string> prefixes, const json::Value& outbound) {
  if (!protocol_in(outbound, lists::SELECTABLE_PROTOCOLS)) return false;
  const std::string* tag = string_member(outbound, "tag");
  // A missing tag is treated as empty text, which only an empty prefix matches. With no prefixes
  // at all nothing is selected.
  const std::string_view t = tag ? std::string_view(*tag) : std::string_view();
  return std::ranges::any_of(prefixes, [&](const std::string& p) { return t.starts_with(p); });
}

// Call with pos at 0 and repeat with the same variable until the result is empty. pos is moved
// before an outbound is examined, so skipped entries are not seen again. Servers given as IP
// literals yield no rule, since "full:" matches a domain name.
std::optional<std::string> next_server_domain_rule(std::span<const json::Value> outbounds, std::size_t& pos) {
  while (pos < outbounds.size()) {
    const json::Value& outbound = outbounds[pos++];
    if (!protocol_in(outbound, lists::PROXY_PROTOCOLS)) continue;
    const auto address = outbound_server_address(outbound);
    if (address && !ip::is_literal(*address)) return "full:" + *address;
  }
  return std::nullopt;
}

std::vector<std::string> proxy_outbound_tags(const json::Value& config) {
  std::vector<std::string> tags;
  const json::Value* outbounds = member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return tags;
  for (const json::Value& outbound : *outbounds)
    if (protocol_in(outbound, lists::PROXY_PROTOCOLS))
      if (auto tag = outbound_tag(outbound)) tags.push_back(std::move(*tag));
  return tags;
}

std::vector<std::string> direct_outbound_tags(const json::Value& config) {
  std::vector<std::string> tags;
  const json::Value* outbounds = member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return tags;
  // A freedom outbound that another outbound dials through is a hop of the proxy path.
  std::vector<std::string> hops;
  // The hops are gathered in a pass of their own because an outbound may dial through one that
  // stands earlier in the list.
  for (const json::Value& outbound : *outbounds)
    if (auto hop = outbound_dialer_proxy(outbound)) hops.push_back(std::move(*hop));
  static constexpr std::array<std::string_view, 1> kFreedom = {"freedom"};
  for (const json::Value& outbound : *outbounds) {
    if (!protocol_in(outbound, kFreedom)) continue;
    auto tag = outbound_tag(outbound);
    if (tag && std::ranges::find(hops, *tag) == hops.end()) tags.push_back(std::move(*tag));
  }
  return tags;
}

int address_kind(const ip::Address& address) {
  const auto& b = address.bytes;
  std::array<std::uint8_t, 4> v4{};
  if (!address.v6) {
    std::copy_n(b.begin(), 4, v4.begin());
  } else if (std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
             b[11] == 0xFF) {
    std::copy_n(b.begin() + 12, 4, v4.begin());
  } else {
    return std::ranges::all_of(b, [](std::uint8_t x) { return x == 0; }) ? 0 : 2;
  }
  if (v4 == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return 0;
  if (v4 == std::array<std::uint8_t, 4>{127, 0, 0, 1}) return 1;
  return 2;
}

std::optional<ip::Block> parse_cidr(std::string_view text) { return ip::parse_block(text::trim(text)); }

// The order of the pointers is the order of preference. A value that is missing, not text, or
// empty after trimming and unbracketing passes the turn to the next pointer: "[::1]" gives "::1",
// while "[]" gives nothing.
std::optional<std::string> first_unbracketed_address(const json::Value& document,
                                                     std::span<const std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    // The pointers are ours, but a malformed one must not escape as an exception.
    const json::Value* found = nullptr;
    try {
      const json::Value::json_pointer ptr{std::string(pointer)};
      if (document.contains(ptr)) found = &document.at(ptr);
    } catch (const json::Value::exception&) {
      continue;
    }
    if (found == nullptr || !found->is_string()) continue;
    std::string_view t = text::trim(found->get_ref<const std::string&>());
    while (t.starts_with('[')) t.remove_prefix(1);
    while (t.ends_with(']')) t.remove_suffix(1);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

}  // namespace xray

namespace singbox {

std::optional<std::string> normalize_cidr(std::string_view text) {
  const auto block = xray::parse_cidr(text);
  if (!block) return std::nullopt;
  // The text is rebuilt from the parsed block instead of copied, so white space around the input
  // does not survive.
  return ip::to_string(block->address) + "/" + std::to_string(block->prefix);
}

std::optional<std::string> next_non_early_data_part(std::span<const std::string_view> pieces, std::size_t& pos,
                                                    std::optional<std::uint32_t>& early_data) {
  while (pos < pieces.size()) {
    const std::string_view piece = pieces[pos++];
    if (piece.starts_with("ed=")) {
      // "ed=2048" sets early_data to 2048 and is swallowed; if the number does not parse, the
      // piece is returned like an ordinary one. A later valid size replaces an earlier one, and
      // without one early_data keeps the caller's value.
      if (const auto size = ip::parse_decimal_field(piece.substr(3), 4294967295u)) {
        early_data = *size;
        continue;
      }
    }
    return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace singbox

namespace manifest {

// Without a dot, find gives npos and substr returns the whole text; "1.8.4" gives "1". The result
// is a view into the argument.
std::string_view text_before_first_dot(std::string_view text) { return text.substr(0, text.find('.')); }

}  // namespace manifest

namespace json {

void remove_keys_ignoring_case(Value& object, std::string_view name) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    // Only the key is lowered, so name must be passed in lower case or nothing matches. erase
    // returns the next element, hence no increment in that branch.
    if (text::to_lower(it.key()) == name) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

// Appends a copy of each source element, with key set in the objects and replacing a value already
// there; other elements go in unchanged. A null target turns into an array at the first push_back
// and stays null when source is empty. source must not view target's own elements, as push_back
// may move them.
void extend_with_key(Value& target, std::span<const Value> source, std::string_view key, const Value& value) {
  if (!target.is_array() && !target.is_null()) return;
  for (const Value& element : source) {
    Value copy = element;
    if (copy.is_object()) copy[std::string(key)] = value;
    target.push_back(std::move(copy));
  }
}

// Earlier pairs win: the result has one member, the first list that is present and not empty.
std::optional<Value> first_nonempty_list_object(std::initializer_list<KeyedList> pairs) {
  for (const KeyedList& pair : pairs) {
    if (!pair.list || pair.list->empty()) continue;
    Value object = Value::object();
    object[std::string(pair.key)] = *pair.list;
    return object;
  }
  return std::nullopt;
}

std::optional<std::string> pair_member_text(const Value& value) {
  if (!value.is_array() || value.empty() || !value.front().is_string()) return std::nullopt;
  // Values are written as JSON, so texts keep their quotes: ["a", 1] gives "a":1 and ["a"] gives
  // "a":null. Elements after the second are ignored. The replace handler substitutes invalid
  // UTF-8, where the default would throw.
  const auto dump = [](const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); };
  return dump(value.front()) + ":" + dump(value.size() > 1 ? value[1] : Value());
}

}  // namespace json
