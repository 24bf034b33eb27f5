#pragma once
// The sing-box proxy document: conversion of xray outbounds into sing-box outbounds (refusing what
// only xray can carry), rule items from rule texts, and the complete configuration.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/engines/common/proxy_fields.hpp"
#include "core/engines/common/route_plan.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"

namespace singbox_proxy {

// A refusal is a Russian text shown to the user; engine control then runs the server on xray.
using Refusal = std::string;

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
// The same with the route's custom lists already split.
RouteRules singbox_route_rules(const options::SingboxOptions& options, RuleSetCollection& collection,
                               const route_plan::UserRules& user);

struct DnsRules {
  json::Value rules;
  std::string final_server;
};
// DNS rules: the servers' own names resolved directly first, then the user's, fragment and mode rules.
DnsRules singbox_dns_rules(const std::vector<std::string>& server_names, const options::SingboxOptions& options,
                           RuleSetCollection& collection);
// The same with the route's custom lists already split.
DnsRules singbox_dns_rules(const std::vector<std::string>& server_names, const options::SingboxOptions& options,
                           RuleSetCollection& collection, const route_plan::UserRules& user);

// The compiled rule-set files ("geosite-private.srs", ...) the document will load, in its order.
std::vector<std::string> required_rule_set_files(const options::SingboxOptions& options);

// The document from converted server outbounds and the server names (hosts that are not IP
// literals); a refusal with the DNS parser's code when a DNS text is unusable.
std::expected<json::Value, Refusal> assemble_singbox_proxy_config(std::vector<json::Value> server_outbounds,
                                                                  const std::vector<std::string>& server_names,
                                                                  const options::SingboxOptions& options);

// The complete sing-box proxy document for a node, or the refusal of its outbounds or DNS texts.
std::expected<json::Value, Refusal> build_singbox_proxy_config(const Node& node,
                                                               const options::SingboxOptions& options);

// Nothing when sing-box can carry the node; else the refusal that sends it to xray.
std::optional<Refusal> check_node_for_singbox(const Node& node);

// The most domains a fragment rule carries; the rest are not looked at.
inline constexpr std::size_t kMaxFragmentDomains = 200;

// The rule as the desktop program would have built it: domain rules in their normal text (at
// most 200), packets "tlshello" or a range within 1..10, length within 1..1000 (else "100-200"),
// interval within 0..200 (else "10-20"). True when `rule` already is that form, so a rule from
// outside can be checked without trusting its texts.
options::FragmentRule normal_fragment_rule(const options::FragmentRule& rule);
bool check_fragment_rule(const options::FragmentRule& rule);

}  // namespace singbox_proxy
