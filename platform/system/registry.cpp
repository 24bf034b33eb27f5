/*
 * Keeps a registry on disk as one JSON file per key, in a folder per root key. Opening a key
 * yields a handle with folder, path and access but no content, so each read loads the file again
 * and sees what other processes stored. Changes to values run through change_key: lock the folder,
 * load, edit, replace the file by a rename. The files lie flat side by side; the tree exists just
 * in the paths they hold, so parents are created and sub-keys looked for by path prefix.
 */
#include "platform/system/registry.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/codec.hpp"
#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "platform/system/sealer.hpp"

namespace platform {

namespace {

// Windows caps a key name at 255 UTF-16 units and a value name at 16383.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
// A key file larger than this is not one we wrote: refuse it instead of reading it into memory.
constexpr std::size_t kMaxKeyFile = std::size_t{64} << 20;

std::string_view windows_text(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
    case kErrorBadFileType: return "The file type being saved or retrieved has been blocked.";
    case kErrorMoreData: return "More data is available.";
    case kErrorRegistryCorrupt: return "The registry is corrupted.";
    case kErrorKeyDeleted: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default: return "Unknown error.";
  }
}

SysError sys_error(std::uint32_t code, std::string_view detail = {}) {
  std::string message(windows_text(code));
  if (!detail.empty()) message += fmt::format(" ({})", detail);
  return SysError{code, std::move(message)};
}

std::unexpected<SysError> fail(std::uint32_t code, std::string_view detail = {}) {
  return std::unexpected(sys_error(code, detail));
}

// The Windows code closest to what the file system said.
std::unexpected<SysError> fail_errno(int e, std::string_view what) {
  // Errors the cases do not list, such as EIO, stay a general failure. ENOENT has to map to
  // kErrorFileNotFound, since load_key takes that code to mean an absent key.
  std::uint32_t code = kErrorGenFailure;
  switch (e) {
    case ENOENT:
    case ENOTDIR: code = kErrorFileNotFound; break;
    case EACCES:
    case EPERM:
    case EROFS: code = kErrorAccessDenied; break;
    case ENOSPC:
    case EDQUOT: code = kErrorDiskFull; break;
    default: break;
  }
  return fail(code, fmt::format("{}: {}", what, std::error_code(e, std::system_category()).message()));
}

std::optional<std::string> from_hex(std::string_view hex) {
  // Two digits make a byte: `4a` gives hi 4 and lo 10, so 4 << 4 | 10 = 74. An odd length or a
  // character that is no digit refuses the whole text, so damaged data is not returned shortened.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = text::hex_digit_value(hex[2 * i]);
    const int lo = text::hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// A name as Windows would accept it: UTF-8 (it becomes UTF-16 there), no NUL, not too long.
bool acceptable_name(std::string_view name, std::size_t max_units) {
  return name.find('\0') == std::string_view::npos && text::is_valid_utf8(name) &&
         text::utf16_length(name) <= max_units;
}

// A sub-key path checked and written the one way: names joined by '\', no trailing '\'.
std::expected<std::string, SysError> normal_path(std::string_view subkey) {
  // One trailing backslash is forgiven. A path that ends in two still has an empty last name and
  // fails in the loop, as does one that begins with a backslash and goes on.
  if (subkey.ends_with('\\')) subkey.remove_suffix(1);
  // The empty path means the root key itself; the functions that open, create and delete keys test
  // for it.
  if (subkey.empty()) return std::string();
  std::size_t start = 0;
  while (true) {
    // The last name has no separator after it: find gives npos and min turns that into the end of
    // the text.
    const std::size_t end = std::min(subkey.find('\\', start), subkey.size());
    const std::string_view name = subkey.substr(start, end - start);
    if (name.empty() || !acceptable_name(name, kMaxKeyName)) return fail(kErrorInvalidParameter, "key name");
    if (end == subkey.size()) break;
    start = end + 1;
  }
  return std::string(subkey);
}

// Key names compare without regard to ASCII case: the file name comes from the case-folded path,
// hashed, so every spelling finds one file and no name (`..`, `/`, NUL) shapes the file's path.
std::filesystem::path key_file(const std::filesystem::path& hive, std::string_view path) {
  // The folding has to agree with the iequals_ascii check in load_key. If the two differed, a key
  // could be stored under one name and then be refused as another key's file.
  const std::string folded = text::ascii_lower(path);
  // 16 bytes give 32 hex digits, so a long path does not make a long file name.
  unsigned char hash[16];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), nullptr,
                     0);
  return hive / (codec::hex_lower(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash)) + ".key");
}

// The data is the raw bytes a Windows caller would see, with UTF-16 text and little-endian
// numbers. Nothing checks on writing that they suit `type`; the typed read functions do that.
struct StoredValue {
  std::string name;  // as first spelt
  std::uint32_t type = kRegNone;
  std::string data;
};

// Left at its defaults it stands for a root key that has no file yet: empty path, no values.
struct KeyFile {
  std::string path;  // as created
  std::vector<StoredValue> values;
};

json::Result<std::string> read_hex(json::Reader in) {
  auto hex = in.read_string();
  if (!hex) return std::unexpected(std::move(hex).error());
  auto data = from_hex(*hex);
  if (!data) return std::unexpected(json::Error{"data is not hexadecimal"});
  return std::move(*data);
}

// Hexadecimal because value data may be any bytes, while a JSON string holds text.
json::Value hex_value(const std::string& data) { return codec::hex_lower(data); }

// A key's file: its path and its values, each value's data in hexadecimal.
constexpr auto kStoredValueFields =
    fields::table("Value", fields::member<&StoredValue::name>("name", json::Presence::required),
                  fields::member<&StoredValue::type>("type", json::Presence::required),
                  fields::custom<&StoredValue::data, read_hex, hex_value>("data", json::Presence::required));
// Every member is required, so a file that lacks one fails to parse and load_key reports a corrupt
// registry instead of filling in defaults.
constexpr auto kKeyFileFields =
    fields::table("Key", fields::member<&KeyFile::path>("path", json::Presence::required),
                  fields::records<&KeyFile::values, kStoredValueFields>("values", json::Presence::required));

json::Result<KeyFile> read_key_file(json::Reader in) { return fields::read(in, kKeyFileFields); }

std::string write_key_file(const KeyFile& k) {
  json::Writer w;
  fields::write(w, kKeyFileFields, k);
  return w.take();
}

std::expected<std::string, SysError> read_whole(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the key's file is a symbolic link, which fail_errno
  // reports as a general failure.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_errno(errno, "open key file");
  struct stat st{};
  // Asked of the open descriptor and not of the path, so what is checked is what is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxKeyFile) {
    ::close(fd);
    return fail(kErrorRegistryCorrupt, "key file is not a regular file of a sane size");
  }
  std::string bytes;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail_errno(e, "read key file");
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    // Checked again here because the file can grow after fstat gave its size.
    if (bytes.size() > kMaxKeyFile) {
      ::close(fd);
      return fail(kErrorRegistryCorrupt, "key file too large");
    }
  }
  ::close(fd);
  return bytes;
}

// The key's file read and checked. Absent: nothing (the caller knows what a missing key means).
std::expected<std::optional<KeyFile>, SysError> load_key(const std::filesystem::path& hive, std::string_view path) {
  auto bytes = read_whole(key_file(hive, path));
  if (!bytes) {
    // Just this code means absent. If a file that is there but refuses to open were taken for
    // absent too, create_registry_key would store an empty key over it.
    if (bytes.error().code == kErrorFileNotFound) return std::nullopt;
    return std::unexpected(std::move(bytes).error());
  }
  auto parsed = json::read(*bytes, read_key_file);
  if (!parsed) return fail(kErrorRegistryCorrupt, parsed.error().text());
  // The file must be the one of this path: a planted or colliding file reads as damage.
  if (!text::iequals_ascii(parsed->path, path)) return fail(kErrorRegistryCorrupt, "key file names another key");
  // Names that differ only in case are one value. find_value stops at the first match, so a second
  // one could be listed but not read.
  std::vector<std::string> seen;
  for (const StoredValue& v : parsed->values) {
    std::string folded = text::ascii_lower(v.name);
    if (std::ranges::find(seen, folded) != seen.end()) return fail(kErrorRegistryCorrupt, "value stored twice");
    seen.push_back(std::move(folded));
  }
  return std::optional<KeyFile>(std::move(*parsed));
}

// The file of an open key; the root's file may be absent (it has no values yet), any other
// key's file vanished with the key.
std::expected<KeyFile, SysError> load_open_key(const RegistryKey& key) {
  auto loaded = load_key(key.hive, key.path);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (*loaded) return std::move(**loaded);
  if (key.path.empty()) return KeyFile{};
  return fail(kErrorKeyDeleted);
}

// The pointer goes into `k.values` and is good until that vector changes.
StoredValue* find_value(KeyFile& k, std::string_view name) {
  for (StoredValue& v : k.values)
    if (text::iequals_ascii(v.name, name)) return &v;
  return nullptr;
}

bool is_local_machine(const std::filesystem::path& hive) { return hive.filename() == "HKLM"; }

// Readers of other users may read HKEY_LOCAL_MACHINE, as on Windows; a user's own keys stay his.
mode_t file_mode(const std::filesystem::path& hive) { return is_local_machine(hive) ? 0644 : 0600; }

std::expected<void, SysError> ensure_hive(const std::filesystem::path& hive) {
  std::error_code ec;
  std::filesystem::create_directories(hive, ec);
  if (ec) return fail_errno(ec.value(), "create registry folder");
  // create_directories leaves the mode to the umask, so the owner-only mode of a user's folder is
  // set separately.
  if (!is_local_machine(hive)) ::chmod(hive.c_str(), 0700);
  return {};
}

// Writers of one root key take turns through an advisory lock on one file, so two processes
// changing values of the same key never lose each other's change. Readers need no lock: a key
// file is only ever replaced whole by a rename.
class HiveLock {
 public:
  // Waits until the present holder is done. The folder must exist already. A second take on the
  // same folder opens the file anew and would wait for the first, even within one process, so a
  // holder must not call change_key or create_registry_key on that folder. The lock has a file of
  // its own because a rename replaces key files, and a lock on a replaced file would no longer
  // keep others out.
  static std::expected<HiveLock, SysError> take(const std::filesystem::path& hive) {
    const std::filesystem::path file = hive / ".lock";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, file_mode(hive));
    if (fd < 0) return fail_errno(errno, "open registry lock");
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail_errno(e, "lock registry");
    }
    return HiveLock(fd);
  }
  // The moved-from lock is left with -1, so the descriptor is closed once, by the last owner;
  // `take` needs the move to hand the lock out.
  HiveLock(HiveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  HiveLock& operator=(HiveLock&&) = delete;
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit HiveLock(int fd) : fd_(fd) {}
  int fd_;
};

// Writes the whole file beside its final name and renames it into place, so a reader in another
// process sees the old key or the new one, never a part.
std::expected<void, SysError> store_key(const std::filesystem::path& hive, const KeyFile& k) {
  // Callers hold the HiveLock: the rename replaces whatever is there without comparing.
  const std::filesystem::path target = key_file(hive, k.path);
  // Has to come before randombytes_buf. A repeated call returns 1, so just a negative result is a
  // failure.
  if (sodium_init() < 0) return fail(kErrorGenFailure, "libsodium");
  unsigned char random[8];
  randombytes_buf(random, sizeof random);
  // The name is the key's 32 hex digits, 16 random ones and `.tmp`. With O_EXCL an existing file
  // is not reused, and has_subkeys passes over the extension if a crash leaves one behind.
  const std::filesystem::path temp =
      hive / (target.stem().string() + "." +
              codec::hex_lower(std::string_view(reinterpret_cast<const char*>(random), 8)) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode(hive));
  if (fd < 0) return fail_errno(errno, "create key file");
  const std::string bytes = write_key_file(k);
  std::string_view rest = bytes;
  int error = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Before the rename: otherwise a crash could leave the final name on a file whose content had
  // not reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  // On failure the temporary file goes and the key's earlier file stays as it was.
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail_errno(error, "write key file");
  }
  return {};
}

// Loads the open key under the writers' lock, lets `change` edit it, and stores the result.
template <class F>
std::expected<void, SysError> change_key(const RegistryKey& key, F&& change) {
  // The access asked for when the key was opened decides, before anything on disk is touched.
  if ((key.access & kKeySetValue) == 0) return fail(kErrorAccessDenied, "key not opened for writing");
  if (auto made = ensure_hive(key.hive); !made) return made;
  auto lock = HiveLock::take(key.hive);
  if (!lock) return std::unexpected(std::move(lock).error());
  // Loaded after the lock is held. A copy read earlier could lack another writer's change, and
  // storing it would undo that change.
  auto k = load_open_key(key);
  if (!k) return std::unexpected(std::move(k).error());
  // An error from `change` returns before the store, so the file is not rewritten.
  if (auto changed = change(*k); !changed) return changed;
  return store_key(key.hive, *k);
}

bool has_subkeys(const std::filesystem::path& hive, std::string_view path) {
  // The closing backslash keeps siblings apart: for `a\b` the prefix `a\b\` fits `a\b\c` but not
  // `a\bc`. File names are hashes and tell nothing of the tree, so key files are read one by one
  // until a match; the cost grows with the number of keys under the root.
  const std::string prefix = text::ascii_lower(path) + '\\';
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(hive, ec)) {
    if (entry.path().extension() != ".key") continue;
    auto bytes = read_whole(entry.path());
    if (!bytes) continue;
    auto parsed = json::read(*bytes, read_key_file);
    // Only a file that sits under its own name counts: a damaged or planted one is no key.
    if (parsed && text::ascii_lower(parsed->path).starts_with(prefix) && key_file(hive, parsed->path) == entry.path())
      return true;
  }
  return false;
}

void append_utf16le(std::string& out, char32_t unit) {
  // Low byte first: 0x20AC is written as AC 20.
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8 & 0xFF);
}

}  // namespace

Registry::Registry(std::filesystem::path root, RegistryOptions options)
    : root_(std::move(root)), uid_(options.uid.value_or(::getuid())), fail_reads_with_(options.fail_reads_with) {}

Registry Registry::for_platform_root() { return Registry(platform_root() / "registry"); }

std::filesystem::path Registry::hive_folder(RootKey root_key) const {
  // is_local_machine recognises the shared root by this very folder name and picks file modes from
  // it, so the two must change together.
  if (root_key == RootKey::LocalMachine) return root_ / "HKLM";
  // The user id in the path gives each user a tree of his own under one common root.
  return root_ / "HKCU" / std::to_string(uid_);
}

std::expected<RegistryKey, SysError> open_registry_key(const Registry& registry, RootKey root, std::string_view subkey,
                                                       std::uint32_t access) {
  auto path = normal_path(subkey);
  if (!path) return std::unexpected(std::move(path).error());
  RegistryKey key{registry.hive_folder(root), std::move(*path), access, registry.fail_reads_with()};
  // The root key opens without a look at the disk; its folder need not exist yet.
  if (key.path.empty()) return key;
  // The content is dropped again: opening proves that the key exists and its file is sound, and
  // later reads load it afresh.
  auto loaded = load_key(key.hive, key.path);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (!*loaded) return fail(kErrorFileNotFound);
  return key;
}

std::expected<RegistryKey, SysError> create_registry_key(const Registry& registry, RootKey root,
                                                         std::string_view subkey, std::uint32_t access) {
  auto path = normal_path(subkey);
  if (!path) return std::unexpected(std::move(path).error());
  RegistryKey key{registry.hive_folder(root), std::move(*path), access, registry.fail_reads_with()};
  if (key.path.empty()) return key;
  if (auto made = ensure_hive(key.hive); !made) return std::unexpected(std::move(made).error());
  auto lock = HiveLock::take(key.hive);
  if (!lock) return std::unexpected(std::move(lock).error());
  // Every key above it first, as RegCreateKeyEx makes the whole chain.
  for (std::size_t end = 0; end != std::string::npos;) {
    // For `A\B\C` end runs 1, 3, npos, which gives the prefixes `A`, `A\B` and the whole path;
    // after npos the loop stops. Searching from 1 at the start skips nothing, as normal_path lets
    // no path begin with a backslash.
    end = key.path.find('\\', end + 1);
    const std::string prefix = key.path.substr(0, end);
    auto loaded = load_key(key.hive, prefix);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    // An existing key keeps its values, so creating it again amounts to opening it.
    if (*loaded) continue;
    if (auto stored = store_key(key.hive, KeyFile{prefix, {}}); !stored)
      return std::unexpected(std::move(stored).error());
  }
  return key;
}

std::expected<void, SysError> delete_registry_key(const Registry& registry, RootKey root, std::string_view subkey) {
  auto path = normal_path(subkey);
  if (!path) return std::unexpected(std::move(path).error());
  if (path->empty()) return fail(kErrorAccessDenied, "the root key cannot be deleted");
  const std::filesystem::path hive = registry.hive_folder(root);
  // Only a missing folder means a missing key: any other failure to look is reported as such.
  std::error_code looked;
  // The folder is tested and not created: a delete should leave no new folder behind, and the lock
  // file below cannot be opened without one.
  if (!std::filesystem::is_directory(hive, looked))
    return looked ? fail_errno(looked.value(), "registry folder") : fail(kErrorFileNotFound);
  auto lock = HiveLock::take(hive);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto loaded = load_key(hive, *path);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (!*loaded) return fail(kErrorFileNotFound);
  // Removing a parent would leave the children's files in place with no key above them. The lock
  // is held from this look to the unlink, so no other writer can add a sub-key in between.
  if (has_subkeys(hive, *path)) return fail(kErrorAccessDenied, "the key has sub-keys");
  if (::unlink(key_file(hive, *path).c_str()) != 0) return fail_errno(errno, "delete key file");
  return {};
}

RegistryQuery query_registry_value(const RegistryKey& key, std::string_view name, std::span<char> buffer) {
  // The configured fault comes before the access check and before any file is read, so it hides
  // every other outcome.
  if (key.fail_reads_with != 0) return RegistryQuery{key.fail_reads_with};
  if ((key.access & kKeyQueryValue) == 0) return RegistryQuery{kErrorAccessDenied};
  auto k = load_open_key(key);
  if (!k) return RegistryQuery{k.error().code};
  const StoredValue* v = find_value(*k, name);
  if (!v) return RegistryQuery{kErrorFileNotFound};
  // The size is filled in even when the buffer turns out too small: read_registry_value needs it
  // to grow its buffer. In that case nothing is copied. A buffer of exactly the right size is
  // enough.
  RegistryQuery answer{kErrorSuccess, v->type, v->data.size()};
  if (v->data.size() > buffer.size()) {
    answer.status = kErrorMoreData;
  } else {
    std::ranges::copy(v->data, buffer.begin());
  }
  return answer;
}

std::expected<RegistryValue, SysError> read_registry_value(const RegistryKey& key, std::string_view name) {
  std::string buffer(kRegistryFirstBuffer, '\0');
  while (true) {
    const RegistryQuery answer = query_registry_value(key, name, buffer);
    // The value may grow again between two queries (another process writes it): ask again
    // with the size the last answer named until it fits.
    if (answer.status == kErrorMoreData) {
      buffer.resize(answer.size);
      continue;
    }
    if (answer.status != kErrorSuccess) return fail(answer.status);
    // set_registry_value stores any type number, so one beyond the known range can turn up here.
    if (answer.type > kRegQword) return fail(kErrorBadFileType, fmt::format("value type {}", answer.type));
    // Cuts off the unused zero bytes of the first buffer, so the size of the data is the size
    // stored.
    buffer.resize(answer.size);
    return RegistryValue{answer.type, std::move(buffer)};
  }
}

std::expected<std::uint32_t, SysError> read_registry_dword(const RegistryKey& key, std::string_view name) {
  auto value = read_registry_value(key, name);
  if (!value) return std::unexpected(std::move(value).error());
  if (value->type != kRegDword && value->type != kRegDwordBigEndian)
    return fail(kErrorBadFileType, fmt::format("value type {}", value->type));
  if (value->data.size() != 4) return fail(kErrorInvalidData, fmt::format("{} bytes", value->data.size()));
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    // Bytes are taken from the most significant down. Little-endian 2A 01 00 00 is read at 3, 2,
    // 1, 0 and gives 0x12A, 298; big-endian data is read from 0 up.
    const int at = value->type == kRegDword ? 3 - i : i;
    n = n << 8 | static_cast<unsigned char>(value->data[static_cast<std::size_t>(at)]);
  }
  return n;
}

std::expected<std::string, SysError> read_registry_string(const RegistryKey& key, std::string_view name) {
  auto value = read_registry_value(key, name);
  if (!value) return std::unexpected(std::move(value).error());
  if (value->type != kRegSz && value->type != kRegExpandSz && value->type != kRegMultiSz)
    return fail(kErrorBadFileType, fmt::format("value type {}", value->type));
  std::string out = utf16le_to_utf8(value->data);
  while (out.ends_with('\0')) out.pop_back();
  // Only after the trailing zeros are gone: `a`, 0, `b`, 0, 0 becomes `a`, 0, `b` and then two
  // lines. The other way round the closing zeros would end up as empty lines.
  if (value->type == kRegMultiSz) std::ranges::replace(out, '\0', '\n');
  return out;
}

std::expected<std::vector<std::string>, SysError> list_registry_values(const RegistryKey& key) {
  if (key.fail_reads_with != 0) return fail(key.fail_reads_with);
  if ((key.access & kKeyQueryValue) == 0) return fail(kErrorAccessDenied);
  auto k = load_open_key(key);
  if (!k) return std::unexpected(std::move(k).error());
  std::vector<std::string> names;
  // In the order the values were first written, since set_registry_value appends new ones and
  // changes old ones in place. Moving the names out is fine: `k` is a copy loaded for this call.
  for (StoredValue& v : k->values) names.push_back(std::move(v.name));
  return names;
}

std::expected<void, SysError> set_registry_value(const RegistryKey& key, std::string_view name,
                                                 const RegistryValue& value) {
  // Refused before the lock is taken or a folder made. An empty name passes; Windows uses it for a
  // key's default value.
  if (!acceptable_name(name, kMaxValueName)) return fail(kErrorInvalidParameter, "value name");
  return change_key(key, [&](KeyFile& k) -> std::expected<void, SysError> {
    // The stored spelling stays: after `Path` was set, writing `PATH` changes its data and the
    // list still says `Path`.
    if (StoredValue* v = find_value(k, name)) {
      v->type = value.type;
      v->data = value.data;
    } else {
      k.values.push_back(StoredValue{std::string(name), value.type, value.data});
    }
    return {};
  });
}

std::expected<void, SysError> set_registry_dword(const RegistryKey& key, std::string_view name, std::uint32_t value) {
  return set_registry_value(key, name, registry_dword_value(value));
}

std::expected<void, SysError> set_registry_string(const RegistryKey& key, std::string_view name, std::string_view utf8,
                                                  std::uint32_t type) {
  return set_registry_value(key, name, registry_string_value(utf8, type));
}

std::expected<void, SysError> delete_registry_value(const RegistryKey& key, std::string_view name) {
  return change_key(key, [&](KeyFile& k) -> std::expected<void, SysError> {
    const auto it =
        std::ranges::find_if(k.values, [&](const StoredValue& v) { return text::iequals_ascii(v.name, name); });
    // The error makes change_key leave without storing.
    if (it == k.values.end()) return fail(kErrorFileNotFound);
    k.values.erase(it);
    return {};
  });
}

RegistryValue registry_string_value(std::string_view utf8, std::uint32_t type) {
  RegistryValue value{type, {}};
  // A UTF-16 unit takes at least one byte of UTF-8, so two bytes for each and two for the
  // terminator are enough without growing.
  value.data.reserve(utf8.size() * 2 + 2);
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = text::next_code_point(utf8, pos);
    if (c >= 0x10000) {
      // Above U+FFFF a character takes a surrogate pair. U+1F600 less 0x10000 is 0xF600: the upper
      // bits 0x3D give D83D, the lower ten 0x200 give DE00.
      append_utf16le(value.data, 0xD800 + ((c - 0x10000) >> 10));
      append_utf16le(value.data, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      append_utf16le(value.data, c);
    }
  }
  // The terminator is part of the data and of its size: `ab` makes 6 bytes.
  append_utf16le(value.data, 0);
  return value;
}

RegistryValue registry_multi_string_value(std::span<const std::string> items) {
  RegistryValue value{kRegMultiSz, {}};
  // Each item brings its own terminator and one more zero ends the list: `a` and `b` make 5 units,
  // 10 bytes. No items make a single zero unit.
  for (const std::string& item : items) value.data += registry_string_value(item).data;
  append_utf16le(value.data, 0);
  return value;
}

RegistryValue registry_dword_value(std::uint32_t n) {
  RegistryValue value{kRegDword, std::string(4, '\0')};
  // Least significant byte first, the order read_registry_dword undoes for kRegDword: 298 becomes
  // 2A 01 00 00.
  for (std::size_t i = 0; i < 4; ++i) value.data[i] = static_cast<char>(n >> (8 * i) & 0xFF);
  return value;
}

RegistryValue registry_qword_value(std::uint64_t n) {
  RegistryValue value{kRegQword, std::string(8, '\0')};
  for (std::size_t i = 0; i < 8; ++i) value.data[i] = static_cast<char>(n >> (8 * i) & 0xFF);
  return value;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // An odd last byte is half a unit and is dropped.
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) -> char32_t {
    // Through unsigned char, because a byte such as 0xAC may be negative as a char and would then
    // set all the higher bits.
    return static_cast<unsigned char>(bytes[2 * i]) |
           static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    // The bound is tested before the next unit is read, so a high half at the very end stays
    // inside the data. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      // The low half is used up; without this step it would come round again as a lone one.
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      // A half without its partner is no character and has no UTF-8 form, so the replacement
      // character takes its place.
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace platform
