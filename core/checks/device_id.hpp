#pragma once
// The device identifier that subscription requests carry.
#include <string>
#include <string_view>

namespace device_id {

// Never change: every device's identifier changes with it. An 11-character label, 0x1F, a
// 3-character label, 0x1F.
inline constexpr std::string_view kIdentifierPrefix =
    "q58vpn-desk\x1F"
    "dev\x1F";

// The first 16 bytes of SHA-256(prefix + machine data) as 32 lower-case hexadecimal digits.
// `machine` is the machine GUID, or "no-machine-guid" when it cannot be read.
std::string device_id(std::string_view machine);

}  // namespace device_id
