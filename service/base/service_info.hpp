#pragma once
// Names the service registers and listens under.
#include <string_view>

namespace service_info {

inline constexpr std::string_view kServiceName = "Q58VpnService";
inline constexpr std::string_view kDisplayName = "Q58 VPN Service";
inline constexpr std::string_view kPipeName = R"(\\.\pipe\q58-vpn-service)";

// "q58-service " and the build's version.
const char* version_line();

}  // namespace service_info
