#pragma once
// The media control interface's string commands, as the sound player sends them. There is no
// such interface here, so the stand-in understands the four forms the player uses, keeps every
// command it was sent and plays nothing: opening checks the file, the other three check that
// the alias was opened.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The interface's error codes the stand-in answers (0 is success).
inline constexpr std::uint32_t kMciErrUnrecognizedCommand = 261;
inline constexpr std::uint32_t kMciErrInvalidDeviceName = 263;
inline constexpr std::uint32_t kMciErrFileNotFound = 275;
inline constexpr std::uint32_t kMciErrDuplicateAlias = 289;

class Mci {
 public:
  virtual ~Mci() = default;
  // Sends one command without a return buffer or a callback window; answers its error code.
  virtual std::uint32_t send_string(std::string_view command) = 0;
};

// Understands:
//   open "<file>" type mpegvideo alias <alias>   0 when <file> is an existing regular file
//   stop <alias>
//   seek <alias> to start
//   play <alias>
class StandInMci final : public Mci {
 public:
  std::uint32_t send_string(std::string_view command) override;

  // Every command sent, in order, answered or not.
  std::vector<std::string> commands() const;
  // The alias last played and not stopped since; empty when none.
  std::string playing() const;

 private:
  std::uint32_t answer(std::string_view command);

  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::set<std::string, std::less<>> open_;
  std::string playing_;
};

}  // namespace platform
