#pragma once
// One running instance per user, the stand-in for the single-instance plug-in. The first start
// listens on a Unix domain socket in the user's runtime folder; a later start connects, hands over
// its argument list and working folder, and ends. Only a peer of the same user (SO_PEERCRED) is
// heard.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/base/shell_error.hpp"

namespace platform {

// What a second start hands to the running instance.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const SecondStart&) const = default;
};

using SecondStartHandler = std::function<void(SecondStart)>;

// The longest message a second start may send; a longer one is dropped unread.
inline constexpr std::size_t kMaxSecondStartBytes = 1 << 20;

struct InstanceOptions {
  // The only user whose connections are heard; none: the current user. Tests set another one.
  std::optional<std::uint32_t> peer_uid;
  // The running instance drops a peer that has not sent its whole message by then.
  std::chrono::milliseconds read_timeout{2000};
  // A second start gives up waiting for the running instance's acknowledgement after this.
  std::chrono::milliseconds ack_timeout{5000};
};

// Makes sure `dir` is a real folder (not a symbolic link) that the current user owns and nobody
// else may enter (no group or other permissions); when `create`, makes a missing one with 0700.
// The error says what is wrong.
std::expected<void, ShellError> ensure_private_dir(const std::filesystem::path& dir, bool create);

// The folder for the instance socket: $XDG_RUNTIME_DIR when it is absolute and private to us;
// otherwise <platform_root()>/runtime/<uid>, then /tmp/q58-<uid>, each made 0700 and checked as
// ensure_private_dir does (a folder whose socket paths would be too long is skipped). The error
// lists why none was usable.
std::expected<std::filesystem::path, ShellError> user_runtime_dir();

// The running instance's side: accepts second starts on a thread of its own until destroyed;
// the destructor stops the thread and removes the socket. Made by acquire_single_instance.
class InstanceServer {
 public:
  struct Listening;
  explicit InstanceServer(std::unique_ptr<Listening> listening);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  const std::filesystem::path& socket_path() const;

 private:
  std::unique_ptr<Listening> listening_;
  std::thread thread_;
};

// Another instance listened and took this start's message.
struct Forwarded {};

using InstanceRole = std::variant<Forwarded, std::unique_ptr<InstanceServer>>;

// When an instance listens on `socket_path`, hands it `mine` and answers Forwarded (the caller
// then ends). Otherwise this process becomes the running instance: a stale socket file is
// replaced, and `on_second_start` is called, on the server's thread, with each later start's
// message. Two simultaneous starts are serialised by a lock on `<socket_path>.lock`. Errors: the
// socket path is unusable, something other than a socket sits there, or the running instance did
// not acknowledge.
std::expected<InstanceRole, ShellError> acquire_single_instance(const std::filesystem::path& socket_path,
                                                                const SecondStart& mine,
                                                                SecondStartHandler on_second_start,
                                                                InstanceOptions options = {});

// Only the first half of acquire_single_instance: hands `mine` to the instance listening on
// `socket_path` and answers true, or answers false and takes nothing when none listens, so that a
// start may still fail before it becomes the running instance. Errors as for
// acquire_single_instance.
std::expected<bool, ShellError> forward_to_running_instance(const std::filesystem::path& socket_path,
                                                            const SecondStart& mine, InstanceOptions options = {});

// The message as it crosses the socket: "Q58I", the body's length (32 bits, big-endian), and the
// body: the argument count, each argument and then the working folder, each a 32-bit big-endian
// length followed by its bytes.
std::string encode_second_start(const SecondStart& start);
// The body (without the eight-byte header) read back; none when it is malformed or has trailing
// bytes.
std::optional<SecondStart> decode_second_start_body(std::string_view body);

}  // namespace platform
