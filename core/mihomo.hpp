#pragma once
// mihomo configuration pieces. For now: the geodata code checks, shared with the sing-box rule items.
#include <optional>
#include <string>
#include <string_view>

namespace mihomo {

// Absent when empty, beginning with "!" or "@", or holding anything but ASCII letters, digits and
// "!", "-", ".", "@", "_".
std::optional<std::string> geosite_code(std::string_view text);
// Absent when empty or holding anything but ASCII letters, digits and "-", ".", "_".
std::optional<std::string> geoip_code(std::string_view text);

}  // namespace mihomo
