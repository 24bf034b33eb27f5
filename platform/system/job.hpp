#pragma once
// Kill-on-close jobs, priority and power throttling for the engines the service starts. Windows
// puts each engine in an unnamed job that ends it when the last job handle closes; here a job is
// the process group of the child assigned to it, killed when the Job is dropped or terminated.
// If the service dies without closing anything, the launcher's death signal ends the children:
// the host keeps one launcher thread for its whole life, because PR_SET_PDEATHSIG follows the
// thread that forked.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/sys_error.hpp"
#include "platform/system/spawn.hpp"

namespace platform {

// A job handle with the kill-on-close limit.
class Job {
 public:
  Job() = default;
  ~Job();
  Job(Job&& other) noexcept : group_(std::exchange(other.group_, 0)) {}
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // TerminateJobObject: every process of the job dies (the exit code is what a signal death
  // reads as anyway: 1).
  void terminate();

 private:
  friend class JobHost;
  int group_ = 0;
};

// Windows error codes the host's calls answer instead of working; 0 leaves a call alone.
struct JobFaults {
  std::uint32_t create = 0;      // CreateJobObjectW
  std::uint32_t set_limit = 0;   // SetInformationJobObject
  std::uint32_t assign = 0;      // AssignProcessToJobObject
  std::uint32_t priority = 0;    // SetPriorityClass
  std::uint32_t throttling = 0;  // SetProcessInformation
};

class JobHost {
 public:
  explicit JobHost(JobFaults faults = {}) : faults_(faults) {}

  // CreateJobObjectW then the kill-on-close limit.
  std::expected<Job, SysError> create_job();
  // Starts the child on the host's launcher thread (made on first use, kept until the host goes).
  std::expected<Child, SpawnError> spawn(const SpawnCommand& command);
  // The child's group now belongs to the job.
  std::expected<void, SysError> assign(Job& job, const Child& child);
  // ABOVE_NORMAL_PRIORITY_CLASS: a nice of -2. Linux lets only a privileged user lower a nice;
  // an unprivileged run (tests) keeps the normal priority without a failure, as Windows would
  // not refuse it.
  std::expected<void, SysError> raise_priority(std::uint32_t pid);
  // Execution-speed throttling off: nothing on Linux throttles a process by that name.
  std::expected<void, SysError> power_throttling_off(std::uint32_t pid);

  void set_faults(JobFaults faults);

 private:
  JobFaults faults() const;

  mutable std::mutex mutex_;
  JobFaults faults_;
  std::once_flag once_;
  std::unique_ptr<Launcher> launcher_;
};

}  // namespace platform
