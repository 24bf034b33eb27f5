#pragma once
// Names the desktop program shows and stores under.
#include <string_view>

namespace app_info {

inline constexpr std::string_view kProductName = "Q58 VPN";
inline constexpr std::string_view kIdentifier = "com.q58game.vpn";
inline constexpr std::string_view kVersion = Q58_VERSION;

// "Q58 VPN <version>"
const char* version_line();
// The commit the program was built from, "dev" outside a checkout.
const char* build_id();
// "Q58 VPN <version> (<commit>) запущен", logged once at start.
const char* start_line();

}  // namespace app_info
