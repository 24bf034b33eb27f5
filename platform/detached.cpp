/*
 * Owns a process's pidfd and closes it once however often the handle is moved. Start requests are
 * recorded in a list under a mutex, and each one is answered with an error, so callers must handle
 * a failed start.
 */
#include "platform/detached.hpp"

#include <unistd.h>

#include <utility>

#include "platform/registry.hpp"

namespace platform {

DetachedProcess::~DetachedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

// The source is left with -1, which its destructor skips, so the descriptor has one owner.
DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

bool DetachedProcess::running() { return false; }

std::expected<DetachedProcess, SysError> DetachedStarter::start(const DetachedStart& start) {
  std::lock_guard lock(mutex_);
  starts_.push_back(start);
  return std::unexpected(windows_error(kErrorGenFailure));
}

std::vector<DetachedStart> DetachedStarter::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace platform
