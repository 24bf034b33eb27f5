#pragma once
// The public-IP probe: the hosts it asks, whether the user's split tunnelling or routing could
// send it around the tunnel (so its answer says nothing about a leak), and reading its answer.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/ip.hpp"
#include "core/model/options.hpp"

namespace public_ip {

// Two IP-echo services, each with an IPv4-only and an IPv6-only name; the leak probe asks these.
inline constexpr std::array<std::string_view, 4> PROBE_HOSTS = {
    "api4.ipify.org",
    "api6.ipify.org",
    "ipv4.icanhazip.com",
    "ipv6.icanhazip.com",
};

// "split" when split tunnelling lets the probe out directly, "routing" when the routing mode or
// a custom direct rule may, nothing otherwise. `panel_flag` decides for the panel mode.
std::optional<std::string_view> probe_bypass_feature(options::SplitMode split_mode,
                                                     std::span<const std::string> split_apps,
                                                     options::RoutingMode routing_mode, bool panel_flag,
                                                     std::span<const std::string> direct_rules);

// The trimmed text as an address of the wanted family, or nothing.
std::optional<ip::Address> parse_ip_of_family(std::string_view text, bool want_v6);

}  // namespace public_ip
