#pragma once
// What the updater needs from outside, as one record of calls: the manifest fetches, the plain
// download, minisign verification, the running engine's proxy, the limited-token test, the shell,
// the notices and the installer. The program fills it over the real modules; tests fill it with
// fakes. Set-up registers one with the application handle (handle->manage).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/net/manifest_fetch.hpp"
#include "desktop/net/waits.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/base/sys_error.hpp"

namespace platform {
class Shell;
}
namespace lib {
class AppHandle;
class AppHandleCell;
}

namespace updater {

// Why a minisign check failed: the key text does not read as a minisign public key, the signature
// text does not read as a minisign signature, or the signature does not verify with that key
// (other key id, legacy signature that is not pre-hashed, bad global signature).
enum class MinisignFailure : std::uint8_t { bad_key, bad_signature, mismatch };

// Why the updater could not go on: the text its notices, log lines and command errors show.
struct UpdateError {
  std::string text;
  bool operator==(const UpdateError&) const = default;
};

// Verifies `bytes` against a minisign signature. `key_text` is the two-line public-key text
// (comment and key line) and `signature_text` the four-line signature text, both already taken
// out of their outer base64 wrapping. Answers the signature's trusted comment (without its
// "trusted comment: " prefix) on success.
using MinisignVerify = std::function<std::expected<std::string, MinisignFailure>(
    std::string_view key_text, std::string_view signature_text, std::string_view bytes)>;

// The installer the updater starts: on Windows the passive NSIS installer; here it is recorded, and
// a switch makes it fail.
class PassiveInstaller {
 public:
  struct Run {
    std::string version;
    std::size_t package_size = 0;
  };
  virtual ~PassiveInstaller() = default;
  // Starts the installer for the verified package; the error is the installer's text.
  virtual std::expected<void, UpdateError> run(std::string_view version, const std::string& package);
  // From now on every run fails with `text`; none makes them succeed again.
  void set_failure(std::optional<std::string> text);
  std::vector<Run> runs() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<Run> runs_;
};

// The calls that reach the network and the system's security facilities. Blocking: callers run
// them on the blocking pool.
class UpdaterNet {
 public:
  virtual ~UpdaterNet() = default;
  virtual net::ProbeResult probe(const std::string& url, const std::optional<std::string>& proxy,
                                 std::size_t index) const = 0;
  virtual net::SignedFetchResult signed_fetch(const std::string& url, const std::optional<std::string>& proxy,
                                              std::size_t index) const = 0;
  virtual std::expected<std::string, net::NetError> get(const net::GetRequest& request,
                                                        const net::ChunkSink& on_chunk) const = 0;
  virtual std::expected<std::string, MinisignFailure> verify_minisign(std::string_view key_text,
                                                                      std::string_view signature_text,
                                                                      std::string_view bytes) const = 0;
  // The running engine's local proxy ("socks5h://…"), none while no engine runs.
  virtual std::optional<std::string> engine_proxy_url() const = 0;
  // True for a limited (filtered administrator) token or one that cannot be read.
  virtual bool token_is_limited() const = 0;
};

// What the updater and the relaunch reach of the desktop and the running process.
class UpdaterSystem {
 public:
  virtual ~UpdaterSystem() = default;
  // The desktop notice.
  virtual void show_notification(std::string body) const = 0;
  // The connection's event sound, which applies the sound setting and the hold-back rule itself.
  virtual void play_event_sound(int sound) const = 0;
  // The running executable, or the system's text why it is not known.
  virtual std::expected<std::filesystem::path, platform::SysError> executable_path() const = 0;
  virtual std::uint32_t process_id() const = 0;
};

// Everything the update check, the installation and the relaunch take from outside.
struct UpdaterServices {
  std::shared_ptr<const UpdaterNet> net;  // never null
  // The base64 minisign public key; blank disables the updater.
  std::string public_key;
  // The running program's version text, the project version of the build.
  std::string running_version;
  // The built-in manifest URLs in their fixed order.
  std::vector<std::string> builtin_urls;
  std::shared_ptr<const UpdaterSystem> system;  // never null
  std::shared_ptr<PassiveInstaller> installer;
  platform::Shell* shell = nullptr;  // lives as long as the program
  // The periodic check's waits; never null.
  std::shared_ptr<const net::Sleeper> sleeper;
};

// The real calls: the manifest fetches, the plain download, minisign and the token test, and the
// engine's proxy as `engine_proxy_url` reads it. Tests pass their loopback names and certificate
// authority in `env`; the servers' dates go to `offsets`. `machine`: the program's, for the token
// test.
std::shared_ptr<const UpdaterNet> program_updater_net(const platform::MachineOptions& machine, net::ClientEnv env,
                                                      std::shared_ptr<net::ClockOffsets> offsets,
                                                      std::function<std::optional<std::string>()> engine_proxy_url);

// minisign verification over the two plain texts.
std::expected<std::string, MinisignFailure> verify_minisign_texts(std::string_view key_text,
                                                                  std::string_view signature_text,
                                                                  std::string_view bytes);

// The program's services over `net`, `shell` and `sleeper`: the embedded key, the program's
// version, the built-in manifest URLs, the notices and sounds through `handles`, a recording
// installer, /proc/self/exe and the process id.
std::shared_ptr<UpdaterServices> program_updater_services(std::shared_ptr<const UpdaterNet> net,
                                                          platform::Shell& shell,
                                                          std::shared_ptr<const net::Sleeper> sleeper,
                                                          const lib::AppHandleCell& handles);

}  // namespace updater
