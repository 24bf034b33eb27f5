/*
 * Carries the pipe traffic over Unix domain stream sockets, with Asio coroutines for connecting,
 * reading and writing. The server listens and the client connects on the path that
 * pipe_socket_path derives, so both sides must pass the same name and root. A connected socket can
 * be asked for its peer's credentials, and PipeStream cuts its bytes into lines. Failures come
 * back as values, in SysError, a line status or an error code.
 */
#include "platform/ipc/pipe.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace platform {
namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

// Leaves bytes outside A-Z alone whatever the locale, so client and server derive the same path.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// sockaddr_un holds at most 107 bytes of path; a longer one cannot name a socket.
std::optional<boost::asio::local::stream_protocol::endpoint> endpoint_of(const std::filesystem::path& socket) {
  // Refused here because Asio's endpoint constructor throws on a path that is too long.
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return boost::asio::local::stream_protocol::endpoint(socket.native());
}

// Linux records these credentials when the connection is set up, so they do not follow later
// changes in the peer.
std::optional<ucred> peer_credentials(PipeSocket& socket) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (!socket.is_open() || ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
      size != sizeof cred)
    return std::nullopt;
  return cred;
}

}  // namespace

std::filesystem::path pipe_socket_path(std::string_view pipe_name, const std::filesystem::path& root) {
  std::string_view rest = pipe_name;
  if (rest.size() >= kPipePrefix.size() &&
      std::equal(kPipePrefix.begin(), kPipePrefix.end(), rest.begin(),
                 [](char a, char b) { return lower_ascii(a) == lower_ascii(b); }))
    rest.remove_prefix(kPipePrefix.size());
  std::string file;
  for (char raw : rest) {
    const char c = lower_ascii(raw);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (plain) {
      file += c;
    } else {
      // A space becomes "%20" and a slash "%2F". The cast keeps bytes from 0x80 up from being
      // formatted as negative numbers.
      file += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  // "." and ".." would name folders, and an empty name none.
  if (file.empty() || file == "." || file == "..") file = fmt::format("%{}", file.size());
  return root / "pipes" / file;
}

boost::asio::awaitable<std::expected<PipeSocket, SysError>> connect_pipe(const std::filesystem::path& socket) {
  PipeSocket client(co_await boost::asio::this_coro::executor);
  const auto endpoint = endpoint_of(socket);
  if (!endpoint) co_return std::unexpected(errno_error(ENAMETOOLONG));
  // as_tuple hands the error back as a value; plain use_awaitable would throw it.
  auto connecting = client.async_connect(*endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [ec] = co_await std::move(connecting);
  if (!ec) co_return std::move(client);
  const int error = ec.value();
  if (error == ENOENT || error == ECONNREFUSED) co_return std::unexpected(windows_error(kErrorFileNotFound));
  if (error == EAGAIN || error == EWOULDBLOCK)
    co_return std::unexpected(windows_error(kErrorPipeBusy));
  co_return std::unexpected(errno_error(error));
}

std::uint32_t pipe_peer_pid(PipeSocket& socket) {
  const auto cred = peer_credentials(socket);
  // The kernel reports pid 0 for a peer outside our pid namespace, which counts as unreadable too.
  return cred && cred->pid > 0 ? static_cast<std::uint32_t>(cred->pid) : 0;
}

// Uid 0 is root, a real answer, so failure needs the error side instead of a zero.
std::expected<std::uint32_t, SysError> pipe_peer_uid(PipeSocket& socket) {
  const auto cred = peer_credentials(socket);
  if (!cred) return std::unexpected(errno_error(errno != 0 ? errno : EBADF));
  return static_cast<std::uint32_t>(cred->uid);
}

std::expected<PipeAcceptor, SysError> listen_pipe(const boost::asio::any_io_executor& executor,
                                                  const std::filesystem::path& socket) {
  std::error_code fs_error;
  std::filesystem::create_directories(socket.parent_path(), fs_error);
  if (fs_error) return std::unexpected(errno_error(fs_error.value()));
  const auto endpoint = endpoint_of(socket);
  if (!endpoint) return std::unexpected(errno_error(ENAMETOOLONG));
  // A socket file outlives the process that bound it; binding needs the name free.
  ::unlink(socket.c_str());
  PipeAcceptor acceptor(executor);
  boost::system::error_code ec;
  // Each call returns its error code, so the chain stops at the first failure and `ec` still holds
  // it.
  if (!acceptor.open(endpoint->protocol(), ec) && !acceptor.bind(*endpoint, ec) &&
      !acceptor.listen(boost::asio::socket_base::max_listen_connections, ec))
    return acceptor;
  return std::unexpected(errno_error(ec.value()));
}

// Bytes after the line feed stay buffered for the next call: with "ab\ncd" read at once, the first
// call returns "ab\n" and the next starts with "cd". Only one read may run at a time, since calls
// share the buffer and its offsets.
boost::asio::awaitable<PipeStream::Line> PipeStream::read_line(std::size_t limit) {
  Line out;
  out.status = LineStatus::line;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_ + begin_;
      const char* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      const std::size_t take = feed ? static_cast<std::size_t>(feed - start) + 1 : end_ - begin_;
      // Without its line feed yet, a line that already fills the limit can only grow past it.
      if (out.bytes.size() + take > limit || (!feed && out.bytes.size() + take >= limit)) {
        out.status = LineStatus::too_long;
        co_return out;
      }
      out.bytes.append(start, take);
      begin_ += take;
      if (feed) co_return out;
    }
    // Reached only with the buffer used up, so the next read may overwrite all of it.
    begin_ = end_ = 0;
    // Asio does not look at a descriptor again once a read came back short until the reactor
    // reports it anew, which after the end of stream never happens: remember the end instead.
    if (ended_) {
      if (out.bytes.empty()) out.status = LineStatus::closed;
      co_return out;
    }
    auto reading = socket_.async_read_some(boost::asio::buffer(buffer_, sizeof buffer_),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec == boost::asio::error::interrupted) continue;
    // A Unix socket peer that closes with unread data causes a reset, taken here as an ordinary
    // end.
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) {
      ended_ = true;
      if (out.bytes.empty()) out.status = LineStatus::closed;
      co_return out;
    }
    if (ec) {
      out.status = LineStatus::failed;
      out.error = std::error_code(ec);
      co_return out;
    }
    end_ = n;
  }
}

// The caller keeps the viewed bytes alive until this completes, and must not overlap calls, or
// their parts could interleave.
boost::asio::awaitable<std::error_code> PipeStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto writing = socket_.async_write_some(boost::asio::buffer(bytes.data(), bytes.size()),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec, n] = co_await std::move(writing);
    if (ec == boost::asio::error::interrupted) continue;
    if (ec) co_return std::error_code(ec);
    // A write may take only part: if 4 of 10 bytes went, the loop sends the other 6.
    bytes.remove_prefix(n);
  }
  co_return std::error_code();
}

}  // namespace platform
