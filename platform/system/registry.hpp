#pragma once
// The Windows registry's stand-in: keys of typed values kept in files under one folder, so the
// desktop program, the guard process, the service and the install verb see the same keys. Every
// call answers the Windows error code the real registry call would give.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/sys_error.hpp"

namespace platform {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorBadFileType = 222;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorRegistryCorrupt = 1015;
inline constexpr std::uint32_t kErrorKeyDeleted = 1018;

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;
// One registry view here: the flag is accepted and changes nothing.
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;

// The first buffer read_registry_value offers.
inline constexpr std::size_t kRegistryFirstBuffer = 2048;

enum class RootKey { LocalMachine, CurrentUser };

// A value as Windows stores it: the type number and the raw bytes (REG_SZ: UTF-16LE with its
// terminating NUL; REG_DWORD: 4 bytes little-endian).
struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::string data;
  bool operator==(const RegistryValue&) const = default;
};

struct RegistryOptions {
  // The user whose HKEY_CURRENT_USER this registry shows; the calling process's when absent.
  std::optional<unsigned> uid;
  // Test switch: every value query fails with this Windows code (0: queries work). Opening keys
  // still works, so callers see an existing key whose values cannot be read.
  std::uint32_t fail_reads_with = 0;
};

// The folder of the key files. HKEY_LOCAL_MACHINE lives in <root>/HKLM, HKEY_CURRENT_USER in
// <root>/HKCU/<uid> (a 0700 folder). One file per key, named by a hash of its case-folded path,
// so no key name can reach outside the folder.
class Registry {
 public:
  explicit Registry(std::filesystem::path root, RegistryOptions options = {});
  // <platform_root()>/registry, with every value query working.
  static Registry for_platform_root();

  const std::filesystem::path& root() const { return root_; }
  // The folder that holds the keys of `root_key`.
  std::filesystem::path hive_folder(RootKey root_key) const;
  std::uint32_t fail_reads_with() const { return fail_reads_with_; }

 private:
  std::filesystem::path root_;
  unsigned uid_;
  std::uint32_t fail_reads_with_;
};

// An open key: a plain record that names the key; every call reads the key's file afresh, so
// changes by other processes show at once, as through a Windows handle.
struct RegistryKey {
  std::filesystem::path hive;      // the folder of its root key
  std::string path;                // the sub-key path as opened ('\' between names; "" = root)
  std::uint32_t access = 0;        // the access mask it was opened with
  std::uint32_t fail_reads_with = 0;  // copied from the registry's test switch
};

// Opens an existing key. Names are compared without regard to ASCII case; one trailing '\' is
// allowed. ERROR_FILE_NOT_FOUND when the key is missing, ERROR_INVALID_PARAMETER for an empty
// name inside the path, a name over 255 characters, a NUL or text that is not UTF-8,
// ERROR_REGISTRY_CORRUPT for a damaged key file. The root (empty path) always exists.
std::expected<RegistryKey, SysError> open_registry_key(const Registry& registry, RootKey root, std::string_view subkey,
                                                       std::uint32_t access);
// Opens the key, creating it and every missing key above it first (RegCreateKeyEx).
std::expected<RegistryKey, SysError> create_registry_key(const Registry& registry, RootKey root,
                                                         std::string_view subkey, std::uint32_t access);
// Deletes a key that has no sub-keys: ERROR_FILE_NOT_FOUND when missing, ERROR_ACCESS_DENIED
// when it has sub-keys or is the root.
std::expected<void, SysError> delete_registry_key(const Registry& registry, RootKey root, std::string_view subkey);

// One RegQueryValueEx call: copies the value into `buffer` when it fits. `status` is 0,
// ERROR_MORE_DATA (with `size` the bytes needed and `type` set) or the failure's code.
struct RegistryQuery {
  std::uint32_t status = kErrorSuccess;
  std::uint32_t type = kRegNone;
  std::size_t size = 0;
};
RegistryQuery query_registry_value(const RegistryKey& key, std::string_view name, std::span<char> buffer);

// The value's type and bytes, read into a buffer of 2048 bytes that grows to the size asked for
// as long as the query reports ERROR_MORE_DATA. Failures: the query's code (ERROR_FILE_NOT_FOUND
// for a missing value, ERROR_ACCESS_DENIED for a key opened without query access), and
// ERROR_BAD_FILE_TYPE for a type above REG_QWORD.
std::expected<RegistryValue, SysError> read_registry_value(const RegistryKey& key, std::string_view name);
// A REG_DWORD of 4 bytes (little-endian) or a REG_DWORD_BIG_ENDIAN of 4 bytes (byte-swapped).
// ERROR_BAD_FILE_TYPE for another type, ERROR_INVALID_DATA for another length, else the read's
// error.
std::expected<std::uint32_t, SysError> read_registry_dword(const RegistryKey& key, std::string_view name);
// A REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ value as UTF-8: trailing NULs dropped,
// the inner NULs of REG_MULTI_SZ become line feeds. ERROR_BAD_FILE_TYPE for another type.
std::expected<std::string, SysError> read_registry_string(const RegistryKey& key, std::string_view name);
// The value names in the order they were first set, as first spelt.
std::expected<std::vector<std::string>, SysError> list_registry_values(const RegistryKey& key);

// Writers need a key opened with KEY_SET_VALUE (else ERROR_ACCESS_DENIED); a value of the same
// name in another ASCII case is replaced. Any type number is stored as given.
std::expected<void, SysError> set_registry_value(const RegistryKey& key, std::string_view name,
                                                 const RegistryValue& value);
std::expected<void, SysError> set_registry_dword(const RegistryKey& key, std::string_view name, std::uint32_t value);
std::expected<void, SysError> set_registry_string(const RegistryKey& key, std::string_view name, std::string_view utf8,
                                                  std::uint32_t type = kRegSz);
// ERROR_FILE_NOT_FOUND when the value is missing.
std::expected<void, SysError> delete_registry_value(const RegistryKey& key, std::string_view name);

// Values as Windows stores them. Strings: UTF-16LE of the UTF-8 text (invalid sequences become
// U+FFFD) with a terminating NUL; a multi-string ends each item with a NUL and adds one more.
RegistryValue registry_string_value(std::string_view utf8, std::uint32_t type = kRegSz);
RegistryValue registry_multi_string_value(std::span<const std::string> items);
RegistryValue registry_dword_value(std::uint32_t value);
RegistryValue registry_qword_value(std::uint64_t value);
// UTF-16LE bytes as UTF-8; an odd last byte is ignored, unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

}  // namespace platform
