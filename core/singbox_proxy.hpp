#pragma once
// The sing-box proxy document: conversion of xray outbounds into sing-box outbounds (refusing what
// only xray can carry), rule items from rule texts, and the complete configuration.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/node.hpp"
#include "core/options.hpp"

namespace singbox_proxy {

// A refusal is a Russian text shown to the user; engine control then runs the server on xray.
using Refusal = std::string;

// --- Readers shared with the mihomo converter ---

// The member, or null when the value is not an object or lacks it.
const json::Value& member(const json::Value& object, std::string_view key);
// A JSON integer that is not negative; absent for anything else.
std::optional<std::uint64_t> non_negative_integer(const json::Value& v);
// The member's string value trimmed of white space; absent when missing, not a string or blank.
std::optional<std::string> json_text(const json::Value& object, std::string_view key);
// false for null, the value of a boolean, true for a number, non-empty for strings, arrays, objects.
bool json_is_set(const json::Value& value);
// The first element of settings.vnext, else of settings.servers, else settings itself; null for an
// empty list.
const json::Value& server_entry(const json::Value& settings);
// The first element of entry.users (null when empty), else the entry itself.
const json::Value& first_user(const json::Value& entry);
// A Shadowsocks method lower-cased, with xray's names of the IETF ChaCha ciphers and "plain" renamed.
std::string shadowsocks_method(std::string_view method);
// Absent when absent or exactly "none".
std::optional<std::string> not_none(std::optional<std::string> text);
// A bandwidth text such as "100 mbps" or "1.5g" in whole megabits per second; absent when unreadable.
std::optional<std::uint64_t> bandwidth_mbps(const std::optional<std::string>& text);

struct EarlyData {
  std::string path;
  std::uint32_t size = 0;
  bool operator==(const EarlyData&) const = default;
};
// Removes "ed=N" pieces from the query of a WebSocket path; N (the last one) is the size.
EarlyData split_early_data(std::string_view path);

// A hysteria bandwidth text: quicParams[brutal_key] as written (a number in decimal), else the
// hysteriaSettings text of plain_key.
std::optional<std::string> hysteria_bandwidth(const json::Value& quic_params, std::string_view brutal_key,
                                              const json::Value& hysteria_settings, std::string_view plain_key);

// What a WebSocket or HTTP upgrade request sends: path and early data, the host (the "host"
// member, else the Host header), and the other string headers.
struct WebSocketRequest {
  EarlyData early;
  std::optional<std::string> host;
  json::Value headers;
};
WebSocketRequest websocket_request(const json::Value& settings);

// --- Conversion ---

struct Transport {
  json::Value transport;
  std::optional<std::string> host;  // a server name the TLS step may fall back to
};
// Nothing for raw TCP; a refusal for transports sing-box lacks.
std::expected<std::optional<Transport>, Refusal> transport_from_stream(const json::Value& stream,
                                                                       std::string_view network);
// Nothing without security; `fallback_server_name` stands in for a missing TLS server name.
std::expected<std::optional<json::Value>, Refusal> tls_from_stream(const json::Value& stream, std::string_view network,
                                                                   std::string_view fallback_server_name);
// Absent means no uTLS at all; an absent text counts as "chrome".
std::optional<std::string> utls_fingerprint(const std::optional<std::string>& fingerprint);
// The refusal when tlsSettings pins the server certificate.
std::optional<Refusal> refuse_cert_pin(const json::Value& tls_settings);

// One xray outbound as a sing-box outbound tagged `tag`, or the first refusal.
std::expected<json::Value, Refusal> singbox_outbound_from_server(const json::Value& outbound, std::string_view tag);

// --- Rule items from rule texts ---

// Rule-set tags ("geosite-category-ru", "geoip-ru") in the order a build first names them; the
// finished list becomes the document's `rule_set` and the files to load.
using RuleSetCollection = std::vector<std::string>;

// kind + "-" + code, appended to the collection unless it holds it already.
std::string record_rule_set(RuleSetCollection& collection, std::string_view kind, std::string_view code);

// Normalised domain rule texts as at most five items: suffixes, exact names, keywords, regular
// expressions, rule sets (in this order). Unknown kinds and invalid geosite codes give nothing.
json::Value domain_rule_items(const std::vector<std::string>& texts, RuleSetCollection& collection);
// Normalised IP rule texts as items: address blocks, rule sets, then one item per "geoip:!code".
json::Value ip_rule_items(const std::vector<std::string>& texts, RuleSetCollection& collection);
// geosite-code for each built-in code, in order, each recorded.
std::vector<std::string> geosite_tags(std::span<const std::string_view> codes, RuleSetCollection& collection);
// Every item with `key`: `value` added.
json::Value with_target(json::Value items, std::string_view key, std::string_view value);

// --- The proxy document ---

// The server outbounds of a node, the last one tagged "proxy" (the server, or a urltest group over
// the balancer's members); a refusal when sing-box cannot carry it.
std::expected<std::vector<json::Value>, Refusal> singbox_outbounds(const Node& node);

struct RouteRules {
  json::Value rules;
  std::string final_outbound;
};
// Route rules in their fixed order, recording every rule set they name.
RouteRules singbox_route_rules(const options::SingboxOptions& options, RuleSetCollection& collection);

struct DnsRules {
  json::Value rules;
  std::string final_server;
};
// DNS rules: the servers' own names resolved directly first, then the user's, fragment and mode rules.
DnsRules singbox_dns_rules(const std::vector<std::string>& server_names, const options::SingboxOptions& options,
                           RuleSetCollection& collection);

// The compiled rule-set files ("geosite-private.srs", ...) the document will load, in its order.
std::vector<std::string> required_rule_set_files(const options::SingboxOptions& options);

// The document from converted server outbounds and the server names (hosts that are not IP
// literals); a refusal with the DNS parser's code when a DNS text is unusable.
std::expected<json::Value, Refusal> assemble_singbox_proxy_config(std::vector<json::Value> server_outbounds,
                                                                  const std::vector<std::string>& server_names,
                                                                  const options::SingboxOptions& options);

// The complete sing-box proxy document for a node, or the refusal of its outbounds or DNS texts.
std::expected<json::Value, Refusal> build_singbox_proxy_config(const Node& node, const options::SingboxOptions& options);

// Nothing when sing-box can carry the node; else the refusal that sends it to xray.
std::optional<Refusal> check_node_for_singbox(const Node& node);

}  // namespace singbox_proxy
