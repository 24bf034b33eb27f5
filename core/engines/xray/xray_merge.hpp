#pragma once
// The merge of a provider's complete configuration with the program's own inbounds, rules, DNS
// and statistics, for routing mode panel. The program's auxiliary tags start with "g-" so they
// never collide with the provider's ("direct", "block"). Pure; no failure.
#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"

namespace xray {

json::Value merge_imported_xray_config(const Node& node, const PanelConfig& panel, const options::XrayOptions& options);
// Removes external-file rule texts (elements and members, at any depth). True when an object lost a
// member or a non-empty array lost every element: the value then matches more than it said.
bool remove_external_rules(json::Value& value);
// For one element of an imported DNS "servers" list: cleans it in place and says whether it stays.
bool keep_imported_dns_server(json::Value& server);

}  // namespace xray
