/*
 * Encrypts and decrypts small secrets under a key kept in a file for one user. Both directions get
 * the key through UserSealer::key, which caches it behind a mutex after the first success; only
 * sealing may create the file. A blob is one version byte, then the nonce, then the ciphertext
 * with its tag, and unsealing takes it apart in that order. sodium_init runs before the key is
 * asked for, because creating a key draws random bytes from libsodium.
 */
#include "platform/system/sealer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

std::error_code errno_code() { return {errno, std::system_category()}; }
std::unexpected<std::error_code> fail(std::errc e) { return std::unexpected(std::make_error_code(e)); }

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Checks the owner and mode on the open descriptor rather than on the path, so the file checked is
// the file read even if the name changes meanwhile.
std::expected<std::string, std::error_code> read_key(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_code());
  // A key that someone else owns or can read may be known to them: never seal with it.
  struct stat st{};
  // Any permission bit for group or others fails: 0600 & 077 is 0, while 0640 & 077 is 040.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return fail(std::errc::permission_denied);
  }
  // One byte longer than a key, so a file that is too long shows up: with 32-byte keys the read
  // asks for 33, and getting 33 is as wrong as getting 31.
  std::string key(kKeyBytes + 1, '\0');
  const ssize_t n = ::read(fd, key.data(), key.size());
  // Saved before close can overwrite errno; it means something only when n is negative.
  const std::error_code read_error = errno_code();
  ::close(fd);
  if (n < 0) return std::unexpected(read_error);
  if (static_cast<std::size_t>(n) != kKeyBytes) return fail(std::errc::bad_message);
  key.resize(kKeyBytes);
  return key;
}

// Writes a fresh key beside the final name and links it into place, so two processes that
// start at once agree on one key: the loser of the link reads the winner's.
std::expected<std::string, std::error_code> create_key(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  ::chmod(folder.c_str(), 0700);
  std::string key(kKeyBytes, '\0');
  randombytes_buf(key.data(), key.size());
  unsigned char random[8];
  char hex[2 * sizeof random + 1];
  randombytes_buf(random, sizeof random);
  sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  // Eight random bytes, written as 16 hex digits, give each creator its own temporary file; O_EXCL
  // below makes a clash of names fail instead of sharing one file.
  const std::filesystem::path temp = folder / ("key." + std::string(hex) + ".tmp");
  const std::filesystem::path final_path = folder / "key";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_code());
  // The bytes are flushed before link gives them their final name; otherwise a crash could leave
  // that name on an incomplete key.
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  const std::error_code write_error = errno_code();
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(write_error);
  }
  // link refuses an existing name, where rename would replace the other process's key and leave
  // blobs sealed under it unopenable.
  const int linked = ::link(temp.c_str(), final_path.c_str());
  const std::error_code link_error = errno_code();
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_error == std::errc::file_exists) return read_key(final_path);
    return std::unexpected(link_error);
  }
  return key;
}

}  // namespace

// A variable that is set but empty counts as unset. The first variable is used as it stands, while
// XDG_DATA_HOME gets q58-platform appended.
std::filesystem::path platform_root() {
  if (const char* root = std::getenv("Q58_PLATFORM_ROOT"); root && *root) return root;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
    return std::filesystem::path(data) / "q58-platform";
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) {
    home = user->pw_dir;
  }
  return home / ".local" / "share" / "q58-platform";
}

UserSealer::UserSealer(std::filesystem::path root, unsigned uid, bool seal_fails)
    : folder_(std::move(root) / "dpapi" / std::to_string(uid)), seal_fails_(seal_fails) {}

UserSealer UserSealer::for_current_user(bool seal_fails) { return UserSealer(platform_root(), ::getuid(), seal_fails); }

// The lock is held through reading and creating, so threads that share a sealer wait for the first
// and then find the cached key. Only a missing file leads to creation: a wrong mode or length
// stays an error, because replacing the key would lose the blobs sealed under it. Failures are not
// cached, so the next call tries again.
std::expected<std::string, std::error_code> UserSealer::key(bool create) {
  std::lock_guard lock(mutex_);
  if (key_) return *key_;
  auto found = read_key(folder_ / "key");
  if (!found && found.error() == std::errc::no_such_file_or_directory && create) found = create_key(folder_);
  if (found) key_ = *found;
  return found;
}

std::expected<std::string, std::error_code> UserSealer::seal(std::string_view bytes) {
  if (seal_fails_) return fail(std::errc::operation_not_permitted);
  if (sodium_init() < 0) return fail(std::errc::not_supported);
  auto k = key(true);
  if (!k) return std::unexpected(k.error());
  // Ten bytes of input make 1 + 24 + 10 + 16 = 51 bytes.
  std::string blob(1 + kNonceBytes + bytes.size() + kTagBytes, '\0');
  blob[0] = static_cast<char>(kVersion);
  unsigned char* nonce = bytes_of(blob) + 1;
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &written, bytes_of(bytes), bytes.size(), nullptr, 0,
                                             nullptr, nonce, bytes_of(*k));
  blob.resize(1 + kNonceBytes + written);
  return blob;
}

std::expected<std::string, std::error_code> UserSealer::unseal(std::string_view blob) {
  // The shortest blob, 41 bytes, holds an empty secret. This check also keeps the subtraction of
  // kTagBytes below from wrapping around.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != kVersion)
    return fail(std::errc::bad_message);
  if (sodium_init() < 0) return fail(std::errc::not_supported);
  // No key is created here: a fresh one could not open a blob sealed earlier.
  auto k = key(false);
  if (!k) return std::unexpected(k.error());
  const unsigned char* nonce = bytes_of(blob) + 1;
  const std::string_view sealed = blob.substr(1 + kNonceBytes);
  std::string plain(sealed.size() - kTagBytes, '\0');
  unsigned long long plain_size = 0;
  // A tag mismatch, from altered bytes or a different key, gives a non-zero result, and nothing
  // decrypted is returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(bytes_of(plain), &plain_size, nullptr, bytes_of(sealed), sealed.size(),
                                                 nullptr, 0, nonce, bytes_of(*k)) != 0)
    return fail(std::errc::bad_message);
  plain.resize(plain_size);
  return plain;
}

}  // namespace platform
