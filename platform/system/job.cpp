/*
 * Ties child processes to Job objects that kill them, and answers preset fault codes in place of
 * doing the work. The order is create_job, spawn, then assign: a Job holds no group until assign
 * gives it the child's pid, so until then its end kills nothing.
 */
#include "platform/system/job.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

namespace platform {

Job::~Job() { terminate(); }

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    // The group held so far is killed before the other's is taken over; the exchange leaves the
    // source with 0, so its destructor signals nothing.
    terminate();
    group_ = std::exchange(other.group_, 0);
  }
  return *this;
}

// A group of 0 must be skipped: kill with a pid of 0 would signal the caller's own process group.
void Job::terminate() {
  // Once ended the group is gone; forgetting it keeps a later close from signalling a reused id.
  if (group_ > 0) ::kill(-group_, SIGKILL);
  group_ = 0;
}

std::expected<Job, SysError> JobHost::create_job() {
  const JobFaults f = faults();
  if (f.create != 0) return std::unexpected(windows_error(f.create));
  if (f.set_limit != 0) return std::unexpected(windows_error(f.set_limit));
  return Job();
}

std::expected<Child, SpawnError> JobHost::spawn(const SpawnCommand& command) {
  std::call_once(once_, [this] { launcher_ = std::make_unique<Launcher>(); });
  return launcher_->spawn(command);
}

std::expected<void, SysError> JobHost::assign(Job& job, const Child& child) {
  if (const std::uint32_t code = faults().assign; code != 0) return std::unexpected(windows_error(code));
  // The launcher made the child the leader of its own group.
  job.group_ = static_cast<int>(child.pid());
  return {};
}

std::expected<void, SysError> JobHost::raise_priority(std::uint32_t pid) {
  if (const std::uint32_t code = faults().priority; code != 0) return std::unexpected(windows_error(code));
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), -2) != 0 && errno != EACCES && errno != EPERM)
    return std::unexpected(errno_error(errno));
  return {};
}

std::expected<void, SysError> JobHost::power_throttling_off(std::uint32_t) {
  if (const std::uint32_t code = faults().throttling; code != 0) return std::unexpected(windows_error(code));
  return {};
}

void JobHost::set_faults(JobFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

JobFaults JobHost::faults() const {
  // The copy under the lock gives the caller one whole set of codes even while set_faults runs.
  std::lock_guard lock(mutex_);
  return faults_;
}

}  // namespace platform
