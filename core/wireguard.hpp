#pragma once
// WireGuard configurations and the stable identifier shared by nodes and subscriptions.
#include <string>
#include <string_view>
#include <span>

namespace wireguard {

// 64-bit FNV-1a over the texts, each followed by the byte 0x1F, as 16 lower-case hex digits.
std::string fingerprint_strings(std::span<const std::string_view> texts);
std::string fingerprint_strings(std::initializer_list<std::string_view> texts);

}  // namespace wireguard
