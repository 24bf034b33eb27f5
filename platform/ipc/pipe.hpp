#pragma once
// The named pipe's stand-in: a Unix domain socket whose path comes from the pipe's name, so the
// service and the desktop program meet at the same place under the platform root. The peer's
// credentials (SO_PEERCRED) stand for the pipe's client and server process ids.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "platform/base/sys_error.hpp"
#include "platform/system/registry.hpp"

namespace platform {

inline constexpr std::string_view kServicePipeName = R"(\\.\pipe\q58-vpn-service)";
// Windows' code for "all instances busy"; "not there" is kErrorFileNotFound.
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::size_t kPipeReadBuffer = 8192;

using PipeSocket = boost::asio::local::stream_protocol::socket;
using PipeAcceptor = boost::asio::local::stream_protocol::acceptor;

// <root>/pipes/<name>: the part after "\\.\pipe\" (the whole text without that prefix), lower-cased
// since pipe names ignore case, with every byte outside [a-z0-9._-] written as %XX so no name
// reaches outside the folder. Server and client both call this.
std::filesystem::path pipe_socket_path(std::string_view pipe_name, const std::filesystem::path& root);

// CreateFileW on the client side: a connect. ENOENT and ECONNREFUSED (no server, or one that
// went away) answer ERROR_FILE_NOT_FOUND, EAGAIN (backlog full) ERROR_PIPE_BUSY, anything else its
// errno.
boost::asio::awaitable<std::expected<PipeSocket, SysError>> connect_pipe(const std::filesystem::path& socket);

// GetNamedPipeServerProcessId / ...ClientProcessId: the peer's pid, 0 when it cannot be read.
std::uint32_t pipe_peer_pid(PipeSocket& socket);
// The peer's uid; none when it cannot be read.
std::expected<std::uint32_t, SysError> pipe_peer_uid(PipeSocket& socket);

// The server side: makes the folder, replaces a stale socket file and listens.
std::expected<PipeAcceptor, SysError> listen_pipe(const boost::asio::any_io_executor& executor,
                                                  const std::filesystem::path& socket);

// One connected pipe end with a buffered reader of kPipeReadBuffer bytes.
class PipeStream {
 public:
  explicit PipeStream(PipeSocket socket) : socket_(std::move(socket)) {}

  enum class LineStatus : std::uint8_t {
    line,      // `bytes` holds a line with its line feed, or the last bytes before the end
    closed,    // end of stream before any byte
    too_long,  // more than the limit before a line feed; the stream is no longer framed
    failed,    // a read error, in `error`
  };
  struct Line {
    LineStatus status = LineStatus::failed;
    std::string bytes;
    std::error_code error;
  };

  // Bytes up to and including the next line feed, at most `limit` of them (too_long as soon as
  // `limit` bytes came without one).
  boost::asio::awaitable<Line> read_line(std::size_t limit);
  // All of `bytes`; an error from the first failing write (interrupted writes are retried).
  boost::asio::awaitable<std::error_code> write_all(std::string_view bytes);

  PipeSocket& socket() { return socket_; }

 private:
  PipeSocket socket_;
  char buffer_[kPipeReadBuffer] = {};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace platform
