/*
 * Serves a named pipe over one listening Unix socket and hands accepted connections out as
 * line-based streams. make_pipe_name gives the shared PipeName, create_instance with `first` set
 * binds and listens, connect_pipe_instance accepts a permitted peer into an instance, and
 * read_line and write_all then carry the bytes. Instances made under a name hold it by shared_ptr,
 * so the listener stays open as long as one of them lives. The name's mutex guards the listener,
 * the allowed uid and the count of connections; closing a counted connection lowers the count and
 * wakes the accepts waiting for a place.
 */
#include "platform/ipc/pipe_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system/registry.hpp"
#include "platform/system/sealer.hpp"
#include "platform/system/user_sid.hpp"

namespace platform {
namespace {

// The audit session id of a process nobody logged in for.
constexpr std::uint32_t kUnsetSession = 0xFFFFFFFF;

// The short and the full form of LocalSystem and of the built-in Administrators group.
// Administrators count here too, so an entry for them is not taken for the allowed user.
bool names_local_system(std::string_view sid) {
  return sid == "SY" || sid == "S-1-5-18" || sid == "BA" || sid == "S-1-5-32-544";
}

// The user the descriptor lets connect besides LocalSystem: the first allowing entry of another
// account that names a user of this machine.
std::optional<std::uint32_t> allowed_user(const SecurityDescriptor& descriptor) {
  if (!descriptor.dacl) return std::nullopt;
  // Deny entries are passed over. The search ends at the first match, and what sid_uid gives for
  // it is the result even if a later entry names another user.
  for (const auto& entry : descriptor.dacl->entries)
    if (entry.allow && !names_local_system(entry.sid)) return sid_uid(entry.sid);
  return std::nullopt;
}

bool local_system(std::uint32_t uid) { return uid == 0 || uid == static_cast<std::uint32_t>(::geteuid()); }

std::optional<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null has to fit as well, so a path exactly as long as sun_path is refused:
  // with Linux's 108 bytes the longest path is 107.
  if (socket.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  return address;
}

// The socket's folder must be one only LocalSystem can change, or a user could swap the socket
// for one of its own.
std::expected<void, SysError> secure_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(errno_error(error.value()));
  struct stat facts{};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // check below.
  if (::lstat(folder.c_str(), &facts) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISDIR(facts.st_mode) || !local_system(facts.st_uid)) return std::unexpected(windows_error(kErrorAccessDenied));
  // The mask takes in the set-id and sticky bits, so 0775 and 01777 are both brought back to 0755.
  if ((facts.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0) return std::unexpected(errno_error(errno));
  return {};
}

// A socket file that still accepts a connection belongs to a live server.
bool answers(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // EAGAIN means a listener whose backlog is full, which is still a live server; a refused
  // connection means nobody listens. errno is read before close can change it.
  const bool live = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(probe);
  return live;
}

}  // namespace

std::optional<PeerCredentials> socket_peer_credentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  return PeerCredentials{.pid = cred.pid > 0 ? static_cast<std::uint32_t>(cred.pid) : 0,
                         .uid = static_cast<std::uint32_t>(cred.uid)};
}

std::optional<std::uint32_t> audit_session_id(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole line must be a number that fits 32 bits: "12x" stops before the end, and 4294967296
  // is out of range.
  if (error != std::errc() || end != text.data() + text.size() || id == kUnsetSession) return std::nullopt;
  return id;
}

std::expected<void, SysError> start_detached_thread(std::function<void()> body) {
  try {
    // The constructor throws system_error when no thread can be started. An exception that leaves
    // `body` later is not caught here and ends the process.
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(errno_error(e.code().value()));
  }
}

PipeInstance::PipeInstance(std::shared_ptr<PipeName> name, int fd) : name_(std::move(name)), fd_(fd) {}

PipeInstance PipeInstance::over_descriptor(int fd, std::uint32_t client_pid) {
  PipeInstance instance(nullptr, fd);
  instance.client_pid_ = client_pid;
  return instance;
}

// The source is left with -1, so its destructor neither closes the descriptor a second time nor
// gives the place back twice.
PipeInstance::PipeInstance(PipeInstance&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      client_pid_(other.client_pid_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      ended_(other.ended_) {}

PipeInstance& PipeInstance::operator=(PipeInstance&& other) noexcept {
  if (this != &other) {
    // The move leaves fd_ at -1, and the destructor of `old` runs at the end of this block, giving
    // the place back to the old name rather than the new one.
    PipeInstance old(std::move(*this));  // closes what this instance held
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    client_pid_ = other.client_pid_;
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    ended_ = other.ended_;
  }
  return *this;
}

PipeInstance::~PipeInstance() {
  // An instance without a peer was never counted, so it must not reach release.
  if (fd_ < 0) return;
  ::close(fd_);
  if (name_) name_->release();
}

PipeInstance::Line PipeInstance::read_line(std::size_t limit) { return read_line(limit, LineDeadline{}); }

PipeInstance::Line PipeInstance::read_line(std::size_t limit, const LineDeadline& deadline) {
  // Real waits this long at most between looks at the deadline's clock.
  constexpr std::int64_t kSliceMs = 20;
  Line out;
  out.status = LineStatus::line;
  // Allocated at the first read, so an instance that only writes, such as a duplicate, needs no
  // buffer.
  if (!buffer_) buffer_ = std::make_unique<char[]>(kPipeReadBuffer);
  std::optional<std::int64_t> due;
  const auto start_counting = [&] {
    // Sets the due time once. Without a clock `due` stays empty and the reads below simply block.
    if (deadline.clock && !due) due = deadline.clock->monotonic_ms() + deadline.limit.count();
  };
  if (deadline.from_call) start_counting();
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.get() + begin_;
      const char* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      // The line feed counts towards the limit. With a limit of 10, nine bytes and a feed pass,
      // while ten bytes without a feed are too long at once.
      const std::size_t take = feed ? static_cast<std::size_t>(feed - start) + 1 : end_ - begin_;
      // Without its line feed yet, a line that already fills the limit can only grow past it.
      if (out.bytes.size() + take > limit || (!feed && out.bytes.size() + take >= limit)) {
        out.status = LineStatus::too_long;
        return out;
      }
      out.bytes.append(start, take);
      begin_ += take;
      // Bytes after the feed stay between begin_ and end_ for the next call.
      if (feed) return out;
      start_counting();
    }
    begin_ = end_ = 0;
    if (ended_ || fd_ < 0) {
      // A last line without a feed is still returned with status line; the call after it finds
      // nothing and gives closed.
      if (out.bytes.empty()) out.status = LineStatus::closed;
      return out;
    }
    if (due) {
      // With a limit of 5000 ms counted from 1000, the time is up at 6000; at 5990 the poll waits
      // the remaining 10 ms instead of a full slice.
      const std::int64_t left = *due - deadline.clock->monotonic_ms();
      if (left <= 0) {
        out.status = LineStatus::failed;
        out.error = std::make_error_code(std::errc::timed_out);
        return out;
      }
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(std::min(left, kSliceMs)));
      if (polled < 0 && errno != EINTR) {
        out.status = LineStatus::failed;
        out.error = std::error_code(errno, std::system_category());
        return out;
      }
      // The slice passed or a signal came: look at the clock again before reading, since the read
      // itself would block.
      if (polled <= 0) continue;
    }
    const ssize_t n = ::read(fd_, buffer_.get(), kPipeReadBuffer);
    if (n < 0 && errno == EINTR) continue;
    // A peer that went away (reset, broken pipe) ends the stream as a close does.
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
      // Remembered in the instance, so later calls do not read again; the next turn decides
      // between closed and a last partial line.
      ended_ = true;
      continue;
    }
    if (n < 0) {
      out.status = LineStatus::failed;
      out.error = std::error_code(errno, std::system_category());
      return out;
    }
    end_ = static_cast<std::size_t>(n);
  }
}

std::error_code PipeInstance::write_all(std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      // over_descriptor takes descriptors of other kinds too. Nothing was sent yet, so the same
      // bytes go out again through write.
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::system_category()};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<PipeInstance, SysError> PipeInstance::duplicate() const {
  if (fd_ < 0) return std::unexpected(windows_error(kErrorInvalidParameter));
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno_error(errno));
  // The copy has no name, so closing it leaves the name's count alone, and it starts with an empty
  // read buffer.
  return over_descriptor(copy, client_pid_);
}

PipeName::PipeName(std::filesystem::path socket, PipeServerFacilities facilities)
    : socket_(std::move(socket)), facilities_(std::move(facilities)) {}

PipeName::~PipeName() {
  // A name that was never bound must not unlink the path, which may be another server's socket.
  if (listener_ < 0) return;
  ::close(listener_);
  ::unlink(socket_.c_str());
}

void PipeName::release() {
  {
    std::lock_guard lock(mutex_);
    if (connected_ > 0) --connected_;
  }
  freed_.notify_all();
}

std::expected<PipeInstance, SysError> PipeName::create_instance(const SecurityDescriptor& descriptor, bool first) {
  std::lock_guard lock(mutex_);
  if (!first) {
    if (listener_ < 0) return std::unexpected(windows_error(kErrorFileNotFound));
    return PipeInstance(shared_from_this(), -1);
  }
  if (listener_ >= 0) return std::unexpected(windows_error(kErrorAccessDenied));
  const auto address = address_of(socket_);
  if (!address) return std::unexpected(errno_error(ENAMETOOLONG));
  if (auto folder = secure_folder(socket_.parent_path()); !folder) return std::unexpected(folder.error());
  struct stat facts{};
  if (::lstat(socket_.c_str(), &facts) == 0) {
    // Another instance's socket that still answers holds the name; a dead one is left over.
    if (S_ISSOCK(facts.st_mode) && answers(*address)) return std::unexpected(windows_error(kErrorAccessDenied));
    if (::unlink(socket_.c_str()) != 0) return std::unexpected(errno_error(errno));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno));
  // Takes the error as a value because close and unlink may overwrite errno.
  const auto fail = [&](int error) {
    ::close(fd);
    ::unlink(socket_.c_str());
    return std::unexpected(errno_error(error));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(errno_error(error));
  }
  // Owner and mode before listen: until then nobody can connect.
  const auto user = allowed_user(descriptor);
  if (user && *user != static_cast<std::uint32_t>(::geteuid()) && ::lchown(socket_.c_str(), *user, -1) != 0)
    return fail(errno);
  if (::chmod(socket_.c_str(), 0600) != 0) return fail(errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail(errno);
  // Set only once everything succeeded, so after a failure the name counts as unbound and can be
  // tried again.
  listener_ = fd;
  allowed_uid_ = user;
  return PipeInstance(shared_from_this(), -1);
}

std::shared_ptr<PipeName> make_pipe_name(std::string_view pipe_name, PipeServerFacilities facilities) {
  // The path is worked out first, as `facilities` is moved from on the next line.
  auto socket = pipe_socket_path(pipe_name, facilities.root);
  return std::make_shared<PipeName>(std::move(socket), std::move(facilities));
}

int PipeServerSystem::accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

std::expected<void, SysError> connect_pipe_instance(PipeInstance& instance) {
  if (!instance.name_) return std::unexpected(windows_error(kErrorInvalidParameter));
  if (instance.connected()) return std::unexpected(windows_error(kErrorPipeConnected));
  PipeName& name = *instance.name_;
  int listener = -1;
  std::optional<std::uint32_t> allowed;
  {
    std::unique_lock lock(name.mutex_);
    // At the limit no peer is taken in; those that connect wait in the backlog.
    name.freed_.wait(lock, [&] { return name.connected_ < kPipeMaxInstances; });
    listener = name.listener_;
    allowed = name.allowed_uid_;
  }
  if (listener < 0) return std::unexpected(windows_error(kErrorFileNotFound));
  PipeServerSystem& system = *name.facilities_.system;
  for (;;) {
    // The lock is not held while this blocks, so other instances can still be released meanwhile.
    const int fd = system.accept(listener);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(errno_error(errno));
    }
    const auto peer = system.peer(fd);
    if (!peer || !(local_system(peer->uid) || (allowed && peer->uid == *allowed))) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(name.mutex_);
      // Matched by release when the instance, which holds the descriptor from here on, is closed.
      ++name.connected_;
    }
    instance.fd_ = fd;
    instance.client_pid_ = peer->pid;
    return {};
  }
}

}  // namespace platform
