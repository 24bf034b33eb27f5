#pragma once
// Conversion of one xray outbound into one mihomo proxy object with its transport and TLS keys,
// refusing in Russian what mihomo cannot carry (engine control then falls back to xray).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/options.hpp"

namespace mihomo {

using Refusal = std::string;

// "ipv4", "ipv6" or "ipv4-prefer" (dual).
std::string_view ip_version(options::IpMode mode);

// One xray outbound as a mihomo proxy called `name`, or the first refusal.
std::expected<json::Value, Refusal> mihomo_proxy_from_server(const json::Value& outbound, std::string_view name,
                                                             options::IpMode ip_mode);

// --- Security ---

// Writes the TLS or REALITY keys; a refusal for missing TLS on Trojan and for unknown security.
std::optional<Refusal> apply_security(json::Value& proxy, const json::Value& stream, std::string_view network,
                                      std::string_view protocol, std::string_view default_server_name);
// Writes "tls" and whatever tlsSettings names; never fails.
void apply_tls(json::Value& proxy, const json::Value& tls_settings, std::string_view server_name_key);
// A refusal for post-quantum verification or a missing public key.
std::optional<Refusal> apply_reality(json::Value& proxy, const json::Value& reality_settings,
                                     std::string_view server_name_key);
// Absent text counts as "chrome"; absent result means no fingerprint ("unsafe", "none").
std::optional<std::string> client_fingerprint(const std::optional<std::string>& fingerprint);
// settings.UoTVersion, else the server entry's, when a non-negative integer.
std::optional<std::uint64_t> uot_version(const json::Value& settings, const json::Value& entry);

// --- Transports ---

// Writes "network" and its option object; returns the host name the transport sends, or a refusal.
// `network` is already ASCII-lower-cased.
std::expected<std::optional<std::string>, Refusal> apply_transport(json::Value& proxy, const json::Value& stream,
                                                                   std::string_view network, std::string_view protocol);
// The "xhttp-opts" object from xray's xhttpSettings, or a refusal from its download settings.
std::expected<json::Value, Refusal> mihomo_xhttp_opts(const json::Value& xhttp_settings);

// The string elements of an array, in order; other elements are skipped.
std::vector<std::string> string_list(const json::Value& array);
// The string members of an object; absent when there are none or the value is not an object.
std::optional<json::Value> string_headers(const json::Value& value);
// A number, a trimmed text or a {"from","to"} range as text ("5", "100-1000"); absent otherwise.
std::optional<std::string> range_text(const json::Value& value);
// The "reuse-settings" object from xray's xmux; absent when nothing in it applies.
std::optional<json::Value> reuse_settings(const json::Value& xmux);

}  // namespace mihomo
