#pragma once
// Whether this process runs with a limited administrator token, so that a relaunch "as
// administrator" would give it more rights. Windows keeps the answer in the UAC policy and in the
// process token; here the policy lives in the registry stand-in and the token's elevation type is
// recorded (see process_token_elevation).
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "platform/base/machine_options.hpp"
#include "platform/system/registry.hpp"

namespace platform {

// The token elevation types Windows reports (TokenElevationType).
enum class TokenElevationType : std::uint32_t { Default = 1, Full = 2, Limited = 3 };

// The UAC policy key under HKEY_LOCAL_MACHINE and its value that, at 2, keeps administrators on
// full tokens whatever the token says.
inline constexpr std::string_view kUacPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kAdminApprovalModeValue = "TypeOfAdminApprovalMode";

// Reads the process token's elevation type; the error when the token cannot be opened or read.
using TokenElevationReader = std::function<std::expected<TokenElevationType, SysError>()>;

// The stand-in for this process's token: the type the program was started with
// (MachineOptions::token_elevation: "default", "full", "limited"; any other value fails the read,
// as an unreadable token) when given, else full while running elevated and default otherwise.
std::expected<TokenElevationType, SysError> process_token_elevation(const MachineOptions& machine);

// False when the policy value reads as 2; otherwise true when the token cannot be read or is a
// limited (filtered) administrator token.
bool token_is_limited(const Registry& registry, const TokenElevationReader& read_token);

}  // namespace platform
