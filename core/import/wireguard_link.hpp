#pragma once
// wg:// and wireguard:// links: the same WireguardConf record a .conf file gives, from the link's
// user information, host and parameters.
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/link_result.hpp"
#include "core/model/node.hpp"

namespace links {

LinkResult parse_wireguard_link(std::string_view link);

struct LinkParam {
  std::string key;  // percent-decoded, ASCII lower case, without '_' and '-'
  std::string value;
};
// Takes the next parameter off the front of `query`; absent when none is left.
std::optional<LinkParam> next_wireguard_link_param(std::string_view& query);
// The trimmed, non-blank value of the first parameter, in link order, named by one of `aliases`.
std::optional<std::string> wireguard_link_param(const std::vector<LinkParam>& params,
                                                std::initializer_list<std::string_view> aliases);
std::string wireguard_refusal_name(std::string_view name_part, std::string_view endpoint, bool had_userinfo);
// Absent unless the value is a number from 576 to 9000.
std::optional<std::uint16_t> link_mtu(std::optional<std::string_view> value);
// "1,2,3" or base64 of three bytes.
std::expected<std::array<std::uint8_t, 3>, Refusal> parse_reserved(std::string_view value);
// One decimal piece of "reserved"; absent unless it is 0..255.
std::optional<std::uint8_t> next_reserved_byte(std::string_view piece);
// Whether any AmneziaWG parameter carries a value that changes plain WireGuard.
bool has_amnezia_params(const std::vector<LinkParam>& params);

}  // namespace links
