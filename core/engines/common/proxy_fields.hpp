#pragma once
// Readers of xray outbound members that the sing-box and mihomo converters share, so both
// engines see the same server. Plain lookups are in core/base/json/access.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"

namespace proxy_fields {

// The member's string value trimmed of white space; absent when missing, not a string or blank.
std::optional<std::string> json_text(const json::Value& object, std::string_view key);
// false for null, the value of a boolean, true for a number, non-empty for strings, arrays, objects.
bool json_is_set(const json::Value& value);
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

// The next piece of a path query (split at "&") that is not "ed=N"; skipped early-data pieces
// store N in `early_data` (the last one wins).
std::optional<std::string> next_non_early_data_part(std::span<const std::string_view> pieces, std::size_t& pos,
                                                    std::optional<std::uint32_t>& early_data);
// Absent means no uTLS at all; an absent text counts as "chrome".
std::optional<std::string> utls_fingerprint(const std::optional<std::string>& fingerprint);

}  // namespace proxy_fields
