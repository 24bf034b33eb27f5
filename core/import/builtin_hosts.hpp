#pragma once
// Provider host names fixed when the program is built. Functions that check against them also
// take a list of their own, so tests and other builds can pass different hosts.
#include <array>
#include <string_view>

namespace builtin_hosts {

using namespace std::string_view_literals;

// Hosts a subscription address may name.
inline constexpr std::array SUBSCRIPTION_HOSTS = {"sub.q58vpn.com"sv, "sub.q58game.com"sv};

}  // namespace builtin_hosts
