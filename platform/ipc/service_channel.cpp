/*
 * Opens Unix stream sockets by path and carries JSON messages over them, one per line.
 * connect_unix_socket and listen_unix_socket return a plain descriptor the caller has to close, or
 * to give to a ChannelConnection, which closes it in its destructor. send writes a whole line
 * under a lock, while receive keeps bytes past the current line in an unlocked buffer, so only one
 * thread may receive.
 */
#include "platform/ipc/service_channel.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/json/reader.hpp"

namespace platform {
namespace {

// Beyond this a peer is not speaking the protocol.
constexpr std::size_t kMaxLine = 64 * 1024;

std::expected<sockaddr_un, SysError> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return std::unexpected(errno_error(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

std::expected<int, SysError> connect_unix_socket(const std::filesystem::path& path) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(errno_error(code));
  }
  return fd;
}

std::expected<int, SysError> listen_unix_socket(const std::filesystem::path& path) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  // A connection that succeeds proves a live listener; it was only a probe and is closed at once.
  // Otherwise the path is cleared, because bind fails on an existing file.
  if (auto other = connect_unix_socket(path)) {
    ::close(*other);
    return std::unexpected(errno_error(EADDRINUSE));
  }
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 16) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(errno_error(code));
  }
  return fd;
}

ChannelConnection::~ChannelConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool ChannelConnection::send(const json::Value& message) {
  const std::string line = json::write_compact(message) + "\n";
  // Held over the whole loop, as a line may take several sends and another thread's bytes must not
  // land in between.
  std::lock_guard lock(send_lock_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<json::Value> ChannelConnection::receive() {
  while (true) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      auto v = json::parse_value(line);
      if (!v || !v->is_object()) return std::nullopt;
      return std::move(*v);
    }
    // Checked only while no line feed is buffered. At exactly 65536 bytes one more chunk is still
    // read, so the buffer can reach 69632 before the peer is given up.
    if (buffer_.size() > kMaxLine) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChannelConnection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace platform
