#pragma once
// How the desktop program writes what it sends to the service: the option records and the server
// node as JSON trees whose keys and omissions match what the service's reader expects, the two
// start requests, and the line that goes on the pipe. Building a tree cannot fail.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"

namespace service_client {

// Member writers: each adds at most one member to the object under construction.
// "tun": the TUN part, null when absent.
void write_tun_part(json::Value& object, const std::optional<options::TunPart>& tun);
// `key` ("socksAuth", "inboundAuth" or "probeAuth"): {"user","pass"}, null when absent.
void write_local_auth(json::Value& object, std::string_view key, const std::optional<options::LocalAuth>& auth);
// "fragment": the fragmentation rule, null when absent.
void write_fragment_rule(json::Value& object, const std::optional<options::FragmentRule>& rule);
// "clashApi": {"port","secret"}, null when absent.
void write_clash_api(json::Value& object, const std::optional<options::ClashApi>& api);
// "balancer": its optional members only when present. A node without one adds nothing.
void write_balancer(json::Value& object, const Balancer& balancer);
// "panel": its optional members only when present, "inbounds" only when not empty.
void write_panel_config(json::Value& object, const PanelConfig& panel);

// The records as the pipe carries them.
json::Value tun_options_value(const options::TunOptions& options);
json::Value singbox_options_value(const options::SingboxOptions& options);
json::Value node_value(const Node& node);

// {"cmd":"start_tun","options":…,"clientExe":…} and {"cmd":"start_full","node":…,"options":…,
// "clientExe":…}; the client's executable may be the empty text.
json::Value start_tun_request(const options::TunOptions& options, std::string_view client_exe);
json::Value start_full_request(const Node& node, const options::SingboxOptions& options, std::string_view client_exe);

// The wire text of a request: compact JSON, keys in byte order at every level, one line feed.
std::string request_line(const json::Value& request);

}  // namespace service_client
