#pragma once
// The user's security identifier, as ConvertSidToStringSidW writes it. Windows gives every local
// account "S-1-5-21-" followed by three numbers of its machine and the account's relative id;
// here the three numbers come from the machine id (fixed for the machine) and the relative id is
// the uid, so the installer and the pipe server can turn a SID back into a user.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/sys_error.hpp"

namespace platform {

inline constexpr std::string_view kMachineIdFile = "/etc/machine-id";

// "S-1-5-21-a-b-c-<uid>": a, b and c are the machine id's first 24 hex digits read as three
// 32-bit numbers. ERROR_INVALID_DATA when the machine id file is unreadable or not 32 hex digits.
std::expected<std::string, SysError> user_sid(std::uint32_t uid,
                                              const std::filesystem::path& machine_id_file = kMachineIdFile);

// The SID of the user this process runs as. `token_unreadable` (a test switch) makes it fail with
// ERROR_ACCESS_DENIED, as an unreadable process token does.
std::expected<std::string, SysError> current_user_sid(const std::filesystem::path& machine_id_file = kMachineIdFile,
                                                      bool token_unreadable = false);

// The uid a SID of this machine names; none for any other SID (another machine's, a well-known
// one, malformed text).
std::optional<std::uint32_t> sid_uid(std::string_view sid, const std::filesystem::path& machine_id_file = kMachineIdFile);

}  // namespace platform
