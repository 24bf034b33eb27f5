#include "platform/system/detached.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system/registry.hpp"

extern char** environ;

namespace platform {

namespace {

// Closes the attribute records on every path.
struct SpawnRecords {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnRecords() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnRecords() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnRecords(const SpawnRecords&) = delete;
  SpawnRecords& operator=(const SpawnRecords&) = delete;
};

}  // namespace

DetachedProcess::~DetachedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)), ended_(other.ended_) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
    ended_ = other.ended_;
  }
  return *this;
}

bool DetachedProcess::running() {
  if (ended_) return false;
  if (pidfd_ >= 0) {
    pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) == 0) return true;
  }
  // Reap it, being our child; a child reaped elsewhere is gone too.
  siginfo_t info{};
  const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  if (r == 0 && info.si_pid == 0 && pidfd_ < 0) return true;
  ended_ = true;
  return false;
}

std::expected<DetachedProcess, SysError> DetachedStarter::start(const DetachedStart& start) {
  {
    std::lock_guard lock(mutex_);
    starts_.push_back(start);
  }
  if (refuse_breakaway_ && (start.creation_flags & kCreateBreakawayFromJob) != 0)
    return std::unexpected(windows_error(kErrorAccessDenied));

  SpawnRecords records;
  // A session of its own, the default signal handling (the program ignores SIGPIPE) and the null
  // device for all three standard streams.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  ::posix_spawnattr_setsigmask(&records.attr, &none);
  ::posix_spawnattr_setsigdefault(&records.attr, &defaults);
  ::posix_spawnattr_setflags(&records.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawn_file_actions_addopen(&records.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&records.actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&records.actions, 2, "/dev/null", O_WRONLY, 0);
  // It outlives us: none of our sockets or files may stay open in it.
  ::posix_spawn_file_actions_addclosefrom_np(&records.actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(start.program.c_str()));
  for (const auto& a : start.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, start.program.c_str(), &records.actions, &records.attr, argv.data(), environ);
  if (err == ENOENT) return std::unexpected(windows_error(kErrorFileNotFound));
  if (err == EACCES) return std::unexpected(windows_error(kErrorAccessDenied));
  if (err != 0) return std::unexpected(errno_error(err));
  // Our unreaped child: its id cannot be reused before we wait for it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return DetachedProcess(static_cast<std::uint32_t>(pid), pidfd);
}

std::vector<DetachedStart> DetachedStarter::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace platform
