#pragma once
// The server side of the named pipe's stand-in. The name maps to the same Unix socket the client
// side connects to (pipe_socket_path). One listening socket stands for every instance of the
// name; an instance becomes a connection when a peer is accepted into it, and at most
// kPipeMaxInstances connections are open at a time: at the limit, accepting waits until one
// ends. Calls block, as the service's pipe calls do.
//
// Unix sockets carry no access list: the descriptor becomes the socket file's owner and mode, and
// since root passes any mode, a connecting peer's credentials are checked as well, so a peer that
// is neither LocalSystem (root, or the service's own user) nor the allowed user is closed before a
// byte is read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/clock.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/ipc/pipe.hpp"
#include "platform/system/folder_security.hpp"

namespace platform {

inline constexpr std::uint32_t kPipeMaxInstances = 8;
// ConnectNamedPipe's "a client connected before the call": a connection all the same.
inline constexpr std::uint32_t kErrorPipeConnected = 535;

struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  bool operator==(const PeerCredentials&) const = default;
};

// SO_PEERCRED of a connected socket; none when it cannot be read.
std::optional<PeerCredentials> socket_peer_credentials(int fd);
// The audit session id of a process (/proc/<pid>/sessionid); none when unset or unreadable.
std::optional<std::uint32_t> audit_session_id(std::uint32_t pid);
// Runs `body` on a new detached thread; fails when the system could start none.
std::expected<void, SysError> start_detached_thread(std::function<void()> body);

// What the pipe server asks of the system, so tests can stand in for the peer, its session and
// the thread start.
class PipeServerSystem {
 public:
  virtual ~PipeServerSystem() = default;
  virtual std::optional<PeerCredentials> peer(int fd) = 0;
  virtual std::optional<std::uint32_t> session_id(std::uint32_t pid) = 0;
  virtual std::expected<void, SysError> start_thread(std::function<void()> body) = 0;
  // accept4 on the listener: the new descriptor, or -1 with errno set.
  virtual int accept(int listener);
};

// The system's functions above.
class SystemPipeServer final : public PipeServerSystem {
 public:
  std::optional<PeerCredentials> peer(int fd) override { return socket_peer_credentials(fd); }
  std::optional<std::uint32_t> session_id(std::uint32_t pid) override { return audit_session_id(pid); }
  std::expected<void, SysError> start_thread(std::function<void()> body) override {
    return start_detached_thread(std::move(body));
  }
};

struct PipeServerFacilities {
  // The platform root the pipe's socket lies under.
  std::filesystem::path root{};
  std::shared_ptr<PipeServerSystem> system{};
};

class PipeName;

// A time limit for one line, on a clock's monotonic milliseconds. Without a clock there is none.
struct LineDeadline {
  const Clock* clock = nullptr;
  std::chrono::milliseconds limit{};
  // Counted from the call rather than from the line's first byte, so a peer that sends nothing
  // at all runs out of time too.
  bool from_call = false;
};

// One instance of a pipe name: listening until connect_pipe_instance put a peer into it, then
// the connection. Closing a connection (drop) frees its place under the limit.
class PipeInstance {
 public:
  PipeInstance(PipeInstance&&) noexcept;
  PipeInstance& operator=(PipeInstance&&) noexcept;
  ~PipeInstance();

  // A connected instance over any descriptor it then owns, outside any name (tests, fuzzing).
  static PipeInstance over_descriptor(int fd, std::uint32_t client_pid = 0);

  bool connected() const { return fd_ >= 0; }
  // GetNamedPipeClientProcessId: the peer's pid, 0 when unknown.
  std::uint32_t client_pid() const { return client_pid_; }
  int fd() const { return fd_; }

  using LineStatus = PipeStream::LineStatus;
  using Line = PipeStream::Line;
  // Bytes up to and including the next line feed, at most `limit` of them: too_long as soon as
  // `limit` bytes came without one; interrupted reads are retried, a reset counts as the end.
  Line read_line(std::size_t limit);
  // The same within `deadline`: a line not complete in time fails with ETIMEDOUT. Until the
  // deadline counts, the read blocks; then it waits in short slices, so a test's clock decides
  // when the time is up.
  Line read_line(std::size_t limit, const LineDeadline& deadline);
  // All of `bytes` (never raises SIGPIPE); the first failing write's error.
  std::error_code write_all(std::string_view bytes);
  // DuplicateHandle: another descriptor of the same connection, for writing answers.
  std::expected<PipeInstance, SysError> duplicate() const;

 private:
  friend class PipeName;
  friend std::expected<void, SysError> connect_pipe_instance(PipeInstance& instance);
  // Connected with `name` set: the instance counts against the name's limit.
  PipeInstance(std::shared_ptr<PipeName> name, int fd);

  std::shared_ptr<PipeName> name_;
  int fd_ = -1;
  std::uint32_t client_pid_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// The server side of one pipe name. Made with make_pipe_name; shared by its instances.
class PipeName : public std::enable_shared_from_this<PipeName> {
 public:
  PipeName(std::filesystem::path socket, PipeServerFacilities facilities);
  ~PipeName();
  PipeName(const PipeName&) = delete;
  PipeName& operator=(const PipeName&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  const PipeServerFacilities& facilities() const { return facilities_; }

  // CreateNamedPipeW with the descriptor as the socket's owner and mode. `first` binds the name:
  // a socket that still answers is busy (ERROR_ACCESS_DENIED, as FILE_FLAG_FIRST_PIPE_INSTANCE
  // gives), one that refuses is stale and replaced. Another instance fails with
  // ERROR_FILE_NOT_FOUND before the name is bound.
  std::expected<PipeInstance, SysError> create_instance(const SecurityDescriptor& descriptor, bool first);

 private:
  friend class PipeInstance;
  friend std::expected<void, SysError> connect_pipe_instance(PipeInstance& instance);
  void release();

  std::filesystem::path socket_;
  PipeServerFacilities facilities_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int listener_ = -1;
  std::uint32_t connected_ = 0;
  std::optional<std::uint32_t> allowed_uid_;
};

// The server side of `pipe_name` under the facilities' root.
std::shared_ptr<PipeName> make_pipe_name(std::string_view pipe_name, PipeServerFacilities facilities);

// ConnectNamedPipe: waits for a place under the limit and for a peer the name lets in
// (LocalSystem or the allowed user; any other is closed unanswered and the wait goes on). The
// accept's error otherwise; ERROR_PIPE_CONNECTED for an instance that is connected already.
std::expected<void, SysError> connect_pipe_instance(PipeInstance& instance);

}  // namespace platform
