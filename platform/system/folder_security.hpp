#pragma once
// Folder security of the service's stand-in. Windows guards the folders a LocalSystem service
// writes into with a protected access list; here a folder's owner and mode carry the same
// meaning: LocalSystem and the Administrators stand for root and for the service's own effective
// user, an access list that grants only them becomes mode 0700, and a folder owned by anybody
// else is not trusted. Paths are Windows paths, mapped to files through the drive root.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/sys_error.hpp"

namespace platform {

inline constexpr std::uint32_t kErrorPathSyntax = 123;
inline constexpr std::uint32_t kErrorInvalidAcl = 1336;
inline constexpr std::uint32_t kErrorInvalidSid = 1337;

// Access rights as Windows writes them.
inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x1200A0;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;

// One entry of an access list: "(A;OICI;FA;;;SY)".
struct AccessEntry {
  bool allow = true;
  std::string flags;  // inheritance flags as written, such as "OICI"
  std::uint32_t rights = 0;
  std::string sid;  // an alias such as "SY" or "S-1-5-..."
  bool operator==(const AccessEntry&) const = default;
};

struct Dacl {
  bool is_protected = false;  // "P": nothing is inherited from the parent
  bool is_null = false;       // "NO_ACCESS_CONTROL": everybody may do everything
  std::vector<AccessEntry> entries;
  bool operator==(const Dacl&) const = default;
};

struct SecurityDescriptor {
  std::optional<std::string> owner;
  std::optional<std::string> group;
  std::optional<Dacl> dacl;  // absent when the text has no "D:" part
  bool operator==(const SecurityDescriptor&) const = default;
};

// Reads the SDDL forms the service writes: owner, group, a DACL with its flags and allow or deny
// entries, and a SACL that is checked and left out. A malformed text gives the conversion's
// error, ERROR_INVALID_PARAMETER; an unknown account ERROR_INVALID_SID.
std::expected<SecurityDescriptor, SysError> parse_sddl(std::string_view sddl);

// The POSIX mode an access list stands for: LocalSystem, the Administrators and the owner
// aliases give the owner bits, every other account the group and other bits.
unsigned folder_mode(const Dacl& dacl);

// What lstat tells about a path: a symlink is never followed.
struct FolderFacts {
  bool directory = false;
  bool link = false;
  bool trusted_owner = false;  // root or this process's effective user
};
// The Windows paths below reach their files through `drive_root` (MachineOptions::drive_root).
std::expected<FolderFacts, SysError> folder_facts(const std::filesystem::path& drive_root, std::string_view windows_path);

// mkdir with the access list's mode. An existing path fails with EEXIST (see already_exists).
std::expected<void, SysError> create_folder(const std::filesystem::path& drive_root, std::string_view windows_path,
                                            const Dacl& dacl);
bool already_exists(const SysError& error);

// Puts the access list's mode on the path as its only rights (chmod also masks ACL entries).
std::expected<void, SysError> set_protected_dacl(const std::filesystem::path& drive_root, std::string_view windows_path,
                                                 const Dacl& dacl);

// Renames without replacing anything at the target, as the Windows move does.
std::expected<void, SysError> move_no_replace(const std::filesystem::path& drive_root, std::string_view from_windows,
                                              std::string_view to_windows);

}  // namespace platform
