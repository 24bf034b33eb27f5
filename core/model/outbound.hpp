#pragma once
// Small pure helpers the configuration builders share: reading the server endpoint and chaining
// of an xray outbound, the tag lists of a complete xray configuration, address blocks, and a few
// text and JSON steps. None fails: an operation that cannot answer gives no value.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ip.hpp"
#include "core/base/json/json.hpp"

namespace outbound {

using Endpoint = ip::Endpoint;

// The server of an outbound: the first WireGuard peer endpoint, else the first of settings.vnext
// or settings.servers, else settings itself.
std::optional<std::string> outbound_server_address(const json::Value& outbound);
std::optional<std::uint16_t> outbound_server_port(const json::Value& outbound);
// A non-negative JSON integer below 65536; absent for anything else or a null pointer.
std::optional<std::uint16_t> json_port(const json::Value* value);
std::optional<Endpoint> outbound_endpoint(const json::Value& outbound);
// Usable peer endpoints of a "wireguard" outbound, in order; empty for other protocols.
std::vector<Endpoint> wireguard_peer_endpoints(const json::Value& outbound);

std::optional<std::string> outbound_tag(const json::Value& value);
std::optional<std::string> json_string(const json::Value& value);
// streamSettings.sockopt.dialerProxy.
std::optional<std::string> outbound_dialer_proxy(const json::Value& outbound);
// A selectable protocol whose tag (empty when absent) starts with one of the prefixes.
bool is_selected_proxy_outbound(std::span<const std::string> prefixes, const json::Value& outbound);
// "full:" + the server host of the next proxy outbound whose server is a name, not an IP literal.
std::optional<std::string> next_server_domain_rule(std::span<const json::Value> outbounds, std::size_t& pos);

// Tags of the proxy outbounds of a complete configuration, in order.
std::vector<std::string> proxy_outbound_tags(const json::Value& config);
// Tags of the freedom outbounds that carry user traffic: those no outbound dials through.
std::vector<std::string> direct_outbound_tags(const json::Value& config);

// 0 for an unspecified address, 1 for exactly 127.0.0.1, 2 otherwise; IPv4-mapped IPv6 is judged
// as its IPv4 address.
int address_kind(const ip::Address& address);
// Trimmed "address" or "address/prefix"; the prefix is at most the family's width.
std::optional<ip::Block> parse_cidr(std::string_view text);

// The first pointer that leads to a string which, trimmed and stripped of leading "[" and trailing
// "]", is non-empty; that text.
std::optional<std::string> first_unbracketed_address(const json::Value& document,
                                                     std::span<const std::string_view> pointers);

// True for a vless or trojan outbound without TLS, REALITY or VLESS encryption whose server
// address is not local (private, loopback, link-local or a LAN name).
bool outbound_plaintext_to_public(const json::Value& outbound);

}  // namespace outbound
