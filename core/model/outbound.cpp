/*
 * Answers questions about proxy outbounds held as JSON: which server one connects to, which tags
 * carry proxy or direct traffic, and whether traffic would go unencrypted to a public server.
 * Lookups descend one level at a time and give an empty result once a level is missing or has the
 * wrong type. Server lookups share one path, WireGuard peers first and then the generic server
 * entry, and the endpoint and domain rule functions build on it. No state is kept between calls;
 * the one cursor, in the domain rule search, belongs to the caller.
 */
#include "core/model/outbound.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "core/base/json/access.hpp"
#include "core/base/lists.hpp"
#include "core/base/text.hpp"

namespace outbound {
namespace {

// The match is exact and case-sensitive. An outbound without a protocol string is in no list, so
// callers need no separate check for it.
bool protocol_in(const json::Value& outbound, std::span<const std::string_view> protocols) {
  const std::string* protocol = json::string_member(outbound, "protocol");
  return protocol != nullptr && std::ranges::find(protocols, *protocol) != protocols.end();
}

}  // namespace

std::vector<Endpoint> wireguard_peer_endpoints(const json::Value& outbound) {
  std::vector<Endpoint> endpoints;
  const std::string* protocol = json::string_member(outbound, "protocol");
  if (protocol == nullptr || *protocol != "wireguard") return endpoints;
  const json::Value* settings = json::member(outbound, "settings");
  const json::Value* peers = settings == nullptr ? nullptr : json::member(*settings, "peers");
  if (peers == nullptr || !peers->is_array()) return endpoints;
  for (const json::Value& peer : *peers) {
    const std::string* endpoint = json::string_member(peer, "endpoint");
    // A peer without a usable endpoint is skipped and does not end the scan, so indexes in the
    // result need not match peer indexes.
    if (endpoint == nullptr) continue;
    if (auto split = ip::split_endpoint(*endpoint)) endpoints.push_back(std::move(*split));
  }
  return endpoints;
}

std::optional<std::string> outbound_server_address(const json::Value& outbound) {
  // A WireGuard outbound without a usable peer falls through to the generic lookup below. The host
  // can be moved out because the vector is local to this statement.
  if (auto peers = wireguard_peer_endpoints(outbound); !peers.empty()) return std::move(peers.front().host);
  const json::Value* server = json::outbound_server_entry(outbound);
  if (server == nullptr) return std::nullopt;
  const std::string* address = json::string_member(*server, "address");
  if (address == nullptr || address->empty()) return std::nullopt;
  return *address;
}

std::optional<std::uint16_t> json_port(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // The range is tested on the 64-bit value before the cast; casting first would turn 65537 into
  // 1. Port 0 passes.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() < 65536)
    return static_cast<std::uint16_t>(value->get<std::uint64_t>());
  // Takes values stored as signed integers. An unsigned number refused above also arrives here and
  // fails again: 70000 is over the limit, and one too large for int64_t turns negative.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() < 65536)
    return static_cast<std::uint16_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint16_t> outbound_server_port(const json::Value& outbound) {
  if (const auto peers = wireguard_peer_endpoints(outbound); !peers.empty()) return peers.front().port;
  const json::Value* server = json::outbound_server_entry(outbound);
  return json_port(server == nullptr ? nullptr : json::member(*server, "port"));
}

// Address and port are looked up separately but choose their source in the same way, so the pair
// belongs to one server. If either is missing there is no endpoint.
std::optional<Endpoint> outbound_endpoint(const json::Value& outbound) {
  auto host = outbound_server_address(outbound);
  const auto port = outbound_server_port(outbound);
  if (!host || !port) return std::nullopt;
  return Endpoint{std::move(*host), *port};
}

std::optional<std::string> outbound_tag(const json::Value& value) {
  const std::string* tag = json::string_member(value, "tag");
  return tag ? std::optional<std::string>(*tag) : std::nullopt;
}

std::optional<std::string> json_string(const json::Value& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

std::optional<std::string> outbound_dialer_proxy(const json::Value& outbound) {
  const json::Value* stream = json::member(outbound, "streamSettings");
  const json::Value* sockopt = stream == nullptr ? nullptr : json::member(*stream, "sockopt");
  const std::string* dialer = sockopt == nullptr ? nullptr : json::string_member(*sockopt, "dialerProxy");
  return dialer ? std::optional<std::string>(*dialer) : std::nullopt;
}

bool is_selected_proxy_outbound(std::span<const std::string> prefixes, const json::Value& outbound) {
  if (!protocol_in(outbound, lists::SELECTABLE_PROTOCOLS)) return false;
  const std::string* tag = json::string_member(outbound, "tag");
  // A missing tag becomes an empty view, which only an empty prefix matches. An empty prefix
  // therefore selects every outbound of a selectable protocol, while an empty prefix list selects
  // none.
  const std::string_view t = tag ? std::string_view(*tag) : std::string_view();
  return std::ranges::any_of(prefixes, [&](const std::string& p) { return t.starts_with(p); });
}

std::optional<std::string> next_server_domain_rule(std::span<const json::Value> outbounds, std::size_t& pos) {
  while (pos < outbounds.size()) {
    // The position moves on before the outbound is tested, so a caller passing the same variable
    // again resumes after the last hit: a hit at index 2 leaves pos at 3. Two outbounds with the
    // same host give the same rule twice.
    const json::Value& outbound = outbounds[pos++];
    if (!protocol_in(outbound, lists::PROXY_PROTOCOLS)) continue;
    const auto address = outbound_server_address(outbound);
    if (address && !ip::is_literal(*address)) return "full:" + *address;
  }
  return std::nullopt;
}

std::vector<std::string> proxy_outbound_tags(const json::Value& config) {
  std::vector<std::string> tags;
  const json::Value* outbounds = json::member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return tags;
  for (const json::Value& outbound : *outbounds)
    if (protocol_in(outbound, lists::PROXY_PROTOCOLS))
      if (auto tag = outbound_tag(outbound)) tags.push_back(std::move(*tag));
  return tags;
}

std::vector<std::string> direct_outbound_tags(const json::Value& config) {
  std::vector<std::string> tags;
  const json::Value* outbounds = json::member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return tags;
  // A freedom outbound that another outbound dials through is a hop of the proxy path.
  std::vector<std::string> hops;
  // Hops are collected in a pass of their own because an outbound may dial through one that stands
  // later in the list. With a proxy whose dialerProxy is "frag" and freedom outbounds "frag" and
  // "direct", only "direct" is returned.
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
    // The type test must come before get_ref, which throws on a type mismatch and stands outside
    // the try block.
    if (found == nullptr || !found->is_string()) continue;
    std::string_view t = text::trim(found->get_ref<const std::string&>());
    while (t.starts_with('[')) t.remove_prefix(1);
    while (t.ends_with(']')) t.remove_suffix(1);
    // " [::1] " has become "::1" here. Text made only of brackets or spaces is empty by now and
    // leaves the turn to the next pointer.
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

namespace {

// Local name suffixes: names under them never leave the local network.
constexpr std::array<std::string_view, 9> LAN_SUFFIXES = {"lan",  "localdomain", "example",   "invalid", "localhost",
                                                          "test", "local",       "home.arpa", "internal"};

// Expects network byte order. The mask keeps the upper four bits of the second byte, so 172.16 to
// 172.31 match (31 is 0x1F, masked 0x10 = 16), while 32 gives 0x20 and does not.
bool is_local_ipv4(const std::uint8_t* b) {
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

bool is_local_name(std::string name) {
  name = text::to_lower(name);
  if (name.ends_with('.')) name.pop_back();
  for (std::string_view suffix : LAN_SUFFIXES) {
    if (name == suffix) return true;
    // The character before the suffix must be a dot: "nas.lan" has one at index 7 - 3 - 1 = 3, but
    // "my.dylan" has "y" at index 4 and is not under "lan". The size test keeps the index in
    // range.
    if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.')
      return true;
  }
  // A single label such as "router" or "nas-1" resolves on the local network only.
  if (name.empty() || name.size() > 63) return false;
  // A dot anywhere refuses the label, so a name of several labels is local only through the suffix
  // list.
  if (name.front() < 'a' || name.front() > 'z') return false;
  const char last = name.back();
  if (!((last >= 'a' && last <= 'z') || (last >= '0' && last <= '9'))) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_local_address(std::string_view address) {
  std::string_view a = address;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text::trim(a));
  std::uint8_t b[16];
  // An IPv4 parse fills only the first four bytes. Text that parses as either family is decided by
  // its ranges and does not reach the name test.
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return is_local_ipv4(b);
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, kLoopback)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                      // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;      // fe80::/10
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(b, b + 12, kMapped) && is_local_ipv4(b + 12);
  }
  return is_local_name(s);
}

}  // namespace

// Works by elimination: each step returns false once it finds encryption, and only what remains is
// judged by its address.
bool outbound_plaintext_to_public(const json::Value& outbound) {
  const json::Value* protocol = json::member(outbound, "protocol");
  if (protocol == nullptr || !protocol->is_string()) return false;
  const std::string& proto = protocol->get_ref<const std::string&>();
  if (proto != "vless" && proto != "trojan") return false;

  if (const json::Value* stream = json::member(outbound, "streamSettings"))
    if (const json::Value* security = json::member(*stream, "security"); security && security->is_string()) {
      const std::string& s = security->get_ref<const std::string&>();
      // An absent, empty or non-string security, or "none" in any letter case, counts as no
      // transport encryption and lets the check go on.
      if (!s.empty() && !text::iequals_ascii(s, "none")) return false;
    }

  const json::Value& settings = json::member_or_null(outbound, "settings");
  const json::Value* vnext = json::array_member(settings, "vnext");

  if (proto == "vless") {
    const json::Value* encryption = nullptr;
    // With a vnext array only the first user of the first server is read, and an encryption member
    // beside vnext is ignored.
    if (vnext != nullptr) {
      if (const json::Value* server = json::first_element(vnext))
        encryption = json::member(json::first_element(json::member(*server, "users")), "encryption");
    } else {
      encryption = json::member(settings, "encryption");
    }
    if (encryption && encryption->is_string()) {
      const std::string& e = encryption->get_ref<const std::string&>();
      if (!e.empty() && e != "none") return false;  // VLESS encryption in use
    }
  }

  const json::Value* address = json::member(json::server_entry(settings), "address");
  // Without an address string nothing shows that the server is local, so it is treated like a
  // public one.
  if (address == nullptr || !address->is_string()) return true;
  return !is_local_address(address->get_ref<const std::string&>());
}

}  // namespace outbound
