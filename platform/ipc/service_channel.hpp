#pragma once
// The stand-in service control manager's wires: JSON lines over Unix sockets, between callers and
// the supervisor, and between the supervisor and each service process it started (a socket pair
// the service inherits).
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/json/json.hpp"
#include "platform/base/sys_error.hpp"

namespace platform {

// A connected stream socket; errno-based errors.
std::expected<int, SysError> connect_unix_socket(const std::filesystem::path& path);
// A listening socket at `path`. A socket file nobody answers on is replaced; one in use is
// EADDRINUSE.
std::expected<int, SysError> listen_unix_socket(const std::filesystem::path& path);

// One end of a JSON-lines connection; owns the descriptor. Sends may come from several threads;
// one thread receives.
class ChannelConnection {
 public:
  explicit ChannelConnection(int fd) : fd_(fd) {}
  ~ChannelConnection();
  ChannelConnection(const ChannelConnection&) = delete;
  ChannelConnection& operator=(const ChannelConnection&) = delete;

  bool send(const json::Value& message);
  // The next message; none at the end of the stream, on an error or on a line that is not a JSON
  // object.
  std::optional<json::Value> receive();
  int fd() const { return fd_; }
  // Whether a whole line already waits in the buffer (a poll on the descriptor would not see it).
  bool has_line() const { return buffer_.find('\n') != std::string::npos; }
  // Ends both directions: a receiver blocked in another thread returns.
  void shutdown();

 private:
  int fd_;
  std::mutex send_lock_;
  std::string buffer_;
};

}  // namespace platform
