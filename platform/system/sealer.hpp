#pragma once
// Sealing of secrets for one user, the stand-in for the Windows data-protection calls: a blob
// sealed for one user opens only for that user.
#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class Sealer {
 public:
  virtual ~Sealer() = default;
  // The sealed blob, or the system's error when sealing fails.
  virtual std::expected<std::string, std::error_code> seal(std::string_view bytes) = 0;
  // The bytes that were sealed; an error for a damaged blob or one of another user.
  virtual std::expected<std::string, std::error_code> unseal(std::string_view blob) = 0;
};

// The folder under which the stand-ins keep state that several processes share: the variable
// Q58_PLATFORM_ROOT when set, otherwise q58-platform in the user's data folder.
std::filesystem::path platform_root();

// XChaCha20-Poly1305 under a random key that belongs to one user: <root>/dpapi/<uid>/key,
// a 0600 file in a 0700 folder, made on the first seal.
class UserSealer final : public Sealer {
 public:
  UserSealer(std::filesystem::path root, unsigned uid, bool seal_fails = false);
  // The current user under platform_root(); `seal_fails` starts with the test switch below on.
  static UserSealer for_current_user(bool seal_fails = false);

  std::expected<std::string, std::error_code> seal(std::string_view bytes) override;
  std::expected<std::string, std::error_code> unseal(std::string_view blob) override;

  // Test switch: every seal fails while it is on; unsealing still works.
  void set_seal_fails(bool fails) { seal_fails_ = fails; }

 private:
  std::expected<std::string, std::error_code> key(bool create);

  std::filesystem::path folder_;
  std::atomic<bool> seal_fails_;
  std::mutex mutex_;
  std::optional<std::string> key_;
};

}  // namespace platform
