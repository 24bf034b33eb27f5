#include "platform/system/token.hpp"

#include <string_view>

#include "platform/system/process.hpp"

namespace platform {

std::expected<TokenElevationType, SysError> process_token_elevation(const MachineOptions& machine) {
  if (machine.token_elevation) {
    const std::string_view type = *machine.token_elevation;
    if (type == "default") return TokenElevationType::Default;
    if (type == "full") return TokenElevationType::Full;
    if (type == "limited") return TokenElevationType::Limited;
    // Anything else stands for a token that cannot be opened.
    return std::unexpected(SysError{kErrorAccessDenied, "token not readable"});
  }
  return running_elevated(machine.elevated_start) ? TokenElevationType::Full : TokenElevationType::Default;
}

bool token_is_limited(const Registry& registry, const TokenElevationReader& read_token) {
  // With admin approval mode off for administrators nothing a relaunch could gain.
  if (auto key = open_registry_key(registry, RootKey::LocalMachine, kUacPolicyKey, kKeyRead)) {
    if (auto mode = read_registry_dword(*key, kAdminApprovalModeValue); mode && *mode == 2) return false;
  }
  if (!read_token) return true;
  const auto type = read_token();
  return !type || *type == TokenElevationType::Limited;
}

}  // namespace platform
