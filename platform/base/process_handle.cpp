/*
 * Owns a pidfd and waits on it with poll, which reports it readable once the process ends. A
 * handle holds an open descriptor, or -1 after being moved from; moves hand the descriptor over so
 * that it is closed only once.
 */
#include "platform/base/process_handle.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace platform {

std::optional<ProcessHandle> ProcessHandle::open(std::uint32_t pid) {
  // 0 and numbers past pid_t would address a process group or nobody.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::nullopt;
  return ProcessHandle(fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it goes on holding.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessHandle::Wait ProcessHandle::wait(std::chrono::milliseconds limit) const {
  // poll ignores a negative descriptor, so a moved-from handle would otherwise look like a
  // timeout.
  if (fd_ < 0) return Wait::failed;
  // Clamped to poll's int range; a negative timeout would wait without end, so zero or less checks
  // once.
  const int timeout = limit.count() <= 0 ? 0 : limit.count() > INT_MAX ? INT_MAX : static_cast<int>(limit.count());
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return (p.revents & POLLIN) != 0 ? Wait::exited : Wait::failed;
    if (r == 0) return Wait::timed_out;
    if (errno != EINTR) return Wait::failed;
  }
}

}  // namespace platform
