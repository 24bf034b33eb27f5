#pragma once
// WireGuard configurations (file grammar, checks, conversion into a node) and the stable
// identifier shared by nodes and subscriptions.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ip.hpp"
#include "core/model/node.hpp"

namespace wireguard {

// 64-bit FNV-1a over the texts, each followed by the byte 0x1F, as 16 lower-case hex digits.
std::string fingerprint_strings(std::span<const std::string_view> texts);
std::string fingerprint_strings(std::initializer_list<std::string_view> texts);

inline constexpr std::string_view AMNEZIA_REFUSAL =
    "AmneziaWG (Jc, S1, H1…) не поддерживается: ядро умеет только обычный WireGuard";

using Endpoint = ip::Endpoint;

struct WireguardPeer {
  std::string public_key;  // normalised base64, empty when not given
  std::vector<std::string> allowed_ips;
  std::optional<std::string> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> keepalive;  // seconds; 0 for "off"
};

struct WireguardConf {
  std::string private_key;  // normalised base64, empty when not given
  std::vector<std::string> addresses;
  std::vector<std::string> dns;  // IP addresses only
  std::vector<WireguardPeer> peers;
  std::optional<std::uint16_t> mtu;                   // only 576..9000
  std::optional<std::array<std::uint8_t, 3>> reserved;  // links only
};

// One configuration file; fails with the refusal of the first fatal line.
std::expected<WireguardConf, Refusal> parse_wireguard_conf(std::string_view text);
// Fails with the refusal of the first missing field a client needs.
std::expected<WireguardConf, Refusal> check_required_wireguard_fields(WireguardConf conf);
// Needs a record that passed the check above (the first peer's endpoint is the server).
Node convert_wireguard_conf(const WireguardConf& conf, std::string_view display_name);

// Everything from the first '#' on is cut off; there is no quoting.
std::string_view strip_comment(std::string_view line);
// "off" (any case) gives 0; otherwise an unsigned 16-bit decimal; absent when unusable.
std::optional<std::uint16_t> parse_number_or_off(std::string_view value);
// Appends the comma-separated addresses (IP with optional prefix length); fails with
// "некорректный адрес " and the first bad item.
std::expected<void, Refusal> parse_address_list(std::string_view value, std::vector<std::string>& list);
// 64 hex digits or base64 of 32 bytes, written back as padded standard base64; fails with the
// refusal text naming `label`.
std::expected<std::string, Refusal> normalize_key(std::string_view value, std::string_view label);
bool is_valid_mtu(std::string_view value);
// One of the AmneziaWG parameter names (lower case).
bool is_amnezia_param(std::string_view name);
// Whether an AmneziaWG parameter's value leaves plain WireGuard unchanged.
bool is_ignored_amnezia_param(std::string_view name, std::string_view value);

}  // namespace wireguard
