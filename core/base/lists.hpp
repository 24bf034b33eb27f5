#pragma once
// Built-in lists the routing modes and builders share; compiled in, never read from a file.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lists {

using namespace std::string_view_literals;

// geosite codes sent through the proxy in smart, blocked_only, games and games_media
inline constexpr std::array SERVICE_SITES = {"supercell"sv,     "openai"sv,  "anthropic"sv,
                                             "google-gemini"sv, "spotify"sv, "netflix"sv};
// geosite codes proxied in blocked_only when calls go through the VPN
inline constexpr std::array MESSENGER_SITES = {"discord"sv, "telegram"sv, "whatsapp"sv, "signal"sv, "viber"sv};
// geoip codes proxied in blocked_only when calls go through the VPN
inline constexpr std::array MESSENGER_IPS = {"telegram"sv, "facebook"sv};
// geosite codes proxied in games
inline constexpr std::array GAME_SITES = {"category-games"sv, "discord"sv};
// geosite codes proxied in games_media
inline constexpr std::array GAME_MEDIA_SITES = {
    "category-games"sv, "discord"sv,   "youtube"sv,  "twitch"sv,  "netflix"sv, "category-social-media-!cn"sv,
    "telegram"sv,       "instagram"sv, "facebook"sv, "twitter"sv, "tiktok"sv};
// geoip codes proxied in games_media
inline constexpr std::array GAME_MEDIA_IPS = {"telegram"sv, "facebook"sv, "twitter"sv, "netflix"sv};
// domain rule texts sent direct in smart, games and games_media
inline constexpr std::array DIRECT_RULES = {"geosite:category-ru"sv, "domain:ru"sv, "domain:su"sv, "domain:xn--p1ai"sv};
// the suffixes of DIRECT_RULES, for engines that match suffixes
inline constexpr std::array RU_TLDS = {"ru"sv, "su"sv, "xn--p1ai"sv};
// outbound protocols that reach a proxy server
inline constexpr std::array PROXY_PROTOCOLS = {"vless"sv,    "vmess"sv,     "trojan"sv, "shadowsocks"sv,
                                               "hysteria"sv, "wireguard"sv, "socks"sv,  "http"sv};
// outbound protocols a provider's balancer selector may pick
inline constexpr std::array SELECTABLE_PROTOCOLS = {"vless"sv, "vmess"sv, "trojan"sv, "shadowsocks"sv, "hysteria"sv};

template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view v : list)
    if (v == value) return true;
  return false;
}

// Codes as rule texts: prefix "geosite:" or "geoip:" to each, in list order.
template <std::size_t N>
std::vector<std::string> rule_texts(std::string_view prefix, const std::array<std::string_view, N>& codes) {
  std::vector<std::string> out;
  out.reserve(N);
  for (std::string_view code : codes) out.push_back(std::string(prefix) + std::string(code));
  return out;
}

}  // namespace lists
