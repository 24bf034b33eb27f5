#include "platform/ipc/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/system/sealer.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMagic = "Q58I";
constexpr std::size_t kHeaderBytes = 8;
constexpr std::string_view kAck = "ok";
// Second starts being read at once; more wait in the listen queue.
constexpr std::size_t kMaxPeers = 16;
// Room left after the folder for "/" and a socket name.
constexpr std::size_t kMaxRuntimeDirLength = sizeof(sockaddr_un::sun_path) - 40;

ShellError failure(std::string_view what, int error) { return {std::string(what) + ": " + std::strerror(error)}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Reads one length-prefixed field off the front of `rest`.
std::optional<std::string> take_field(std::string_view& rest) {
  if (rest.size() < 4) return std::nullopt;
  const std::uint32_t length = get_u32(rest);
  rest.remove_prefix(4);
  if (length > rest.size()) return std::nullopt;
  std::string field(rest.substr(0, length));
  rest.remove_prefix(length);
  return field;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.empty() || native.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  return address;
}

// Waits for `fd` to become readable; false on time-out or a poll error.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A running instance that stops reading must not hold this start forever: bounds the sends and,
// when its listen queue is full, the connect too.
void limit_send_wait(int fd, std::chrono::milliseconds limit) {
  timeval send_timeout{static_cast<time_t>(limit.count() / 1000),
                       static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

// The second start's side: hands the message over and waits for the acknowledgement.
std::expected<void, ShellError> forward(Fd socket, const SecondStart& mine, std::chrono::milliseconds ack_timeout) {
  const std::string message = encode_second_start(mine);
  if (message.size() > kHeaderBytes + kMaxSecondStartBytes)
    return std::unexpected(ShellError{"the arguments are too long to hand over"});
  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t sent = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("the running instance did not take this start", errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string ack;
  while (ack.size() < kAck.size()) {
    if (!wait_readable(socket.get(), ack_timeout))
      return std::unexpected(ShellError{"the running instance did not acknowledge this start"});
    char buffer[8];
    const ssize_t got = ::recv(socket.get(), buffer, kAck.size() - ack.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(failure("the running instance did not take this start", errno));
    if (got == 0) return std::unexpected(ShellError{"the running instance refused this start"});
    ack.append(buffer, static_cast<std::size_t>(got));
  }
  if (ack != kAck) return std::unexpected(ShellError{"the running instance answered something else"});
  return {};
}

// A connection to the instance listening at `address`; none when nobody listens there (a socket
// file whose owner is gone refuses, a missing one means nobody ran yet).
std::expected<std::optional<Fd>, ShellError> connect_to_instance(const std::filesystem::path& socket_path,
                                                                 const sockaddr_un& address,
                                                                 const InstanceOptions& options) {
  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return std::unexpected(failure("socket", errno));
  limit_send_wait(client.get(), options.ack_timeout);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return std::optional<Fd>(std::move(client));
  if (errno != ECONNREFUSED && errno != ENOENT) return std::unexpected(failure(socket_path.string(), errno));
  return std::optional<Fd>();
}

// One second start being read by the running instance.
struct Peer {
  Fd fd;
  std::string buffer;
  std::size_t wanted = kHeaderBytes;
  Clock::time_point deadline;
  bool done = false;
};

}  // namespace

struct InstanceServer::Listening {
  Fd listen;
  Fd lock;
  Fd wake_read, wake_write;
  std::filesystem::path socket_path;
  ino_t inode = 0;
  dev_t device = 0;
  SecondStartHandler on_second_start;
  InstanceOptions options;
  std::uint32_t peer_uid = 0;

  void run();
  void accept_peer(std::vector<Peer>& peers);
  void read_peer(Peer& peer);
};

std::string encode_second_start(const SecondStart& start) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(start.args.size()));
  for (const auto& arg : start.args) {
    put_u32(body, static_cast<std::uint32_t>(arg.size()));
    body += arg;
  }
  put_u32(body, static_cast<std::uint32_t>(start.cwd.size()));
  body += start.cwd;
  std::string message(kMagic);
  put_u32(message, static_cast<std::uint32_t>(body.size()));
  return message + body;
}

std::optional<SecondStart> decode_second_start_body(std::string_view body) {
  if (body.size() < 4) return std::nullopt;
  const std::uint32_t count = get_u32(body);
  body.remove_prefix(4);
  // Every argument takes at least its length: a larger count cannot be true.
  if (count > body.size() / 4) return std::nullopt;
  SecondStart start;
  start.args.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto arg = take_field(body);
    if (!arg) return std::nullopt;
    start.args.push_back(std::move(*arg));
  }
  auto cwd = take_field(body);
  if (!cwd || !body.empty()) return std::nullopt;
  start.cwd = std::move(*cwd);
  return start;
}

std::expected<void, ShellError> ensure_private_dir(const std::filesystem::path& dir, bool create) {
  const std::string name = dir.string();
  if (create && ::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder is ours to set.
    ::chmod(dir.c_str(), 0700);
  } else if (create && errno != EEXIST) {
    return std::unexpected(failure(name, errno));
  }
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(failure(name, errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(ShellError{name + " is a symbolic link"});
  if (!S_ISDIR(info.st_mode)) return std::unexpected(ShellError{name + " is not a folder"});
  if (info.st_uid != ::geteuid()) return std::unexpected(ShellError{name + " belongs to another user"});
  if ((info.st_mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::unexpected(ShellError{name + " has mode " + mode + ", not 0700"});
  }
  return {};
}

std::expected<std::filesystem::path, ShellError> user_runtime_dir() {
  std::string reasons;
  auto refuse = [&reasons](const std::string& why) {
    if (!reasons.empty()) reasons += "; ";
    reasons += why;
  };
  auto usable = [&](const std::filesystem::path& dir, bool create) {
    if (dir.native().size() > kMaxRuntimeDirLength) {
      refuse(dir.string() + " is too long for a socket path");
      return false;
    }
    auto checked = ensure_private_dir(dir, create);
    if (!checked) refuse(checked.error().message);
    return checked.has_value();
  };
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::filesystem::path dir(runtime);
    // The runtime folder is the session manager's: checked, never made.
    if (!dir.is_absolute())
      refuse("XDG_RUNTIME_DIR is not absolute");
    else if (usable(dir, false))
      return dir;
  }
  const std::string uid = std::to_string(::geteuid());
  const std::filesystem::path under_root = platform_root() / "runtime" / uid;
  std::error_code ignored;
  std::filesystem::create_directories(under_root.parent_path(), ignored);
  if (usable(under_root, true)) return under_root;
  const std::filesystem::path in_tmp = std::filesystem::path("/tmp") / ("q58-" + uid);
  if (usable(in_tmp, true)) return in_tmp;
  return std::unexpected(ShellError{reasons});
}

InstanceServer::InstanceServer(std::unique_ptr<Listening> listening) : listening_(std::move(listening)) {
  thread_ = std::thread([state = listening_.get()] { state->run(); });
}

InstanceServer::~InstanceServer() {
  const char wake = 1;
  while (::write(listening_->wake_write.get(), &wake, 1) < 0 && errno == EINTR) {}
  thread_.join();
  // Under the lock, so a start that is checking right now sees either our socket or none, and
  // never loses a socket it has just bound to our clean-up.
  ::flock(listening_->lock.get(), LOCK_EX);
  struct stat info{};
  if (::lstat(listening_->socket_path.c_str(), &info) == 0 && info.st_ino == listening_->inode &&
      info.st_dev == listening_->device)
    ::unlink(listening_->socket_path.c_str());
  listening_->listen.reset();
  ::flock(listening_->lock.get(), LOCK_UN);
}

const std::filesystem::path& InstanceServer::socket_path() const { return listening_->socket_path; }

void InstanceServer::Listening::run() {
  std::vector<Peer> peers;
  std::vector<pollfd> entries;
  for (;;) {
    const auto now = Clock::now();
    int timeout = -1;
    entries.clear();
    entries.push_back({wake_read.get(), POLLIN, 0});
    // A full table leaves new starts in the listen queue until a slot frees.
    entries.push_back({peers.size() < kMaxPeers ? listen.get() : -1, POLLIN, 0});
    for (const auto& peer : peers) {
      entries.push_back({peer.fd.get(), POLLIN, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(peer.deadline - now).count() + 1;
      timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                            : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
    }
    const int ready = ::poll(entries.data(), entries.size(), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (ready < 0) continue;
    if (entries[0].revents != 0) return;
    for (std::size_t i = 0; i < peers.size(); ++i)
      if (entries[i + 2].revents != 0) read_peer(peers[i]);
    if (entries[1].revents != 0) accept_peer(peers);
    const auto after = Clock::now();
    std::erase_if(peers, [after](const Peer& peer) { return peer.done || after >= peer.deadline; });
  }
}

void InstanceServer::Listening::accept_peer(std::vector<Peer>& peers) {
  Fd fd(::accept4(listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) return;
  // The socket's folder is private already; the peer's credentials are the real check, and a
  // peer of another user is closed before a byte of it is read.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
      credentials.uid != peer_uid)
    return;
  Peer peer;
  peer.fd = std::move(fd);
  peer.deadline = Clock::now() + options.read_timeout;
  peers.push_back(std::move(peer));
}

void InstanceServer::Listening::read_peer(Peer& peer) {
  char chunk[64 * 1024];
  const std::size_t want = std::min(sizeof chunk, peer.wanted - peer.buffer.size());
  const ssize_t got = ::recv(peer.fd.get(), chunk, want, 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {
    peer.done = true;
    return;
  }
  peer.buffer.append(chunk, static_cast<std::size_t>(got));
  if (peer.buffer.size() < peer.wanted) return;
  if (peer.wanted == kHeaderBytes) {
    const std::uint32_t body = get_u32(std::string_view(peer.buffer).substr(4));
    if (std::string_view(peer.buffer).substr(0, 4) != kMagic || body > kMaxSecondStartBytes) {
      peer.done = true;
      return;
    }
    peer.wanted = kHeaderBytes + body;
    if (body > 0) return;
  }
  peer.done = true;
  auto start = decode_second_start_body(std::string_view(peer.buffer).substr(kHeaderBytes));
  if (!start) return;
  ::send(peer.fd.get(), kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  peer.fd.reset();
  if (on_second_start) on_second_start(std::move(*start));
}

std::expected<InstanceRole, ShellError> acquire_single_instance(const std::filesystem::path& socket_path,
                                                                const SecondStart& mine,
                                                                SecondStartHandler on_second_start,
                                                                InstanceOptions options) {
  const auto address = socket_address(socket_path);
  if (!address) return std::unexpected(ShellError{socket_path.string() + " cannot be a socket path"});
  const std::filesystem::path lock_path = socket_path.string() + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(failure(lock_path.string(), errno));
  // Two starts at once: one checks and binds while the other waits, then finds it listening.
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(failure("lock " + lock_path.string(), errno));

  auto client = connect_to_instance(socket_path, *address, options);
  if (!client) return std::unexpected(client.error());
  if (*client) {
    lock.reset();
    auto forwarded = forward(std::move(**client), mine, options.ack_timeout);
    if (!forwarded) return std::unexpected(forwarded.error());
    return InstanceRole(Forwarded{});
  }

  struct stat info{};
  if (::lstat(socket_path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode))
      return std::unexpected(ShellError{socket_path.string() + " exists and is not a socket"});
    if (::unlink(socket_path.c_str()) != 0) return std::unexpected(failure(socket_path.string(), errno));
  }
  auto listening = std::make_unique<InstanceServer::Listening>();
  listening->listen = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening->listen) return std::unexpected(failure("socket", errno));
  if (::bind(listening->listen.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return std::unexpected(failure(socket_path.string(), errno));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listening->listen.get(), 16) != 0 || ::lstat(socket_path.c_str(), &info) != 0) {
    const int error = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(failure(socket_path.string(), error));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(failure("pipe", error));
  }
  ::fcntl(listening->listen.get(), F_SETFL, O_NONBLOCK);
  listening->wake_read = Fd(wake[0]);
  listening->wake_write = Fd(wake[1]);
  listening->socket_path = socket_path;
  listening->inode = info.st_ino;
  listening->device = info.st_dev;
  listening->on_second_start = std::move(on_second_start);
  listening->options = options;
  listening->peer_uid = options.peer_uid.value_or(::geteuid());
  ::flock(lock.get(), LOCK_UN);
  listening->lock = std::move(lock);
  return InstanceRole(std::make_unique<InstanceServer>(std::move(listening)));
}

std::expected<bool, ShellError> forward_to_running_instance(const std::filesystem::path& socket_path,
                                                            const SecondStart& mine, InstanceOptions options) {
  const auto address = socket_address(socket_path);
  if (!address) return std::unexpected(ShellError{socket_path.string() + " cannot be a socket path"});
  auto client = connect_to_instance(socket_path, *address, options);
  if (!client) return std::unexpected(client.error());
  if (!*client) return false;
  auto forwarded = forward(std::move(**client), mine, options.ack_timeout);
  if (!forwarded) return std::unexpected(forwarded.error());
  return true;
}

}  // namespace platform
