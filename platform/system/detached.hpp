#pragma once
// Processes that outlive the program: started in a session of their own, outside the job that
// ends the engines with us (no death signal), with the null device for input and output. Windows
// takes creation flags for this; they are recorded, and a switch refuses a start that asks to
// break away from the job, as a job without the breakaway right does.
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/sys_error.hpp"

namespace platform {

inline constexpr std::uint32_t kDetachedProcess = 0x00000008;
inline constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// A started process; the handle is a pidfd. Dropping it closes the handle, not the process.
class DetachedProcess {
 public:
  DetachedProcess(std::uint32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~DetachedProcess();
  DetachedProcess(DetachedProcess&& other) noexcept;
  DetachedProcess& operator=(DetachedProcess&& other) noexcept;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;

  std::uint32_t pid() const { return pid_; }
  // False once the process has ended (it is reaped then, being our child).
  bool running();

 private:
  std::uint32_t pid_ = 0;
  int pidfd_ = -1;
  bool ended_ = false;
};

struct DetachedStart {
  std::string program;
  std::vector<std::string> args;
  std::uint32_t creation_flags = 0;
  bool operator==(const DetachedStart&) const = default;
};

class DetachedStarter {
 public:
  // `refuse_breakaway`: a start with CREATE_BREAKAWAY_FROM_JOB fails with ERROR_ACCESS_DENIED.
  explicit DetachedStarter(bool refuse_breakaway = false) : refuse_breakaway_(refuse_breakaway) {}
  virtual ~DetachedStarter() = default;

  // Records the start, then starts it; the error is the system's (ERROR_FILE_NOT_FOUND for a
  // missing program).
  virtual std::expected<DetachedProcess, SysError> start(const DetachedStart& start);
  // Every start asked for, refused ones included.
  std::vector<DetachedStart> starts() const;

 private:
  bool refuse_breakaway_;
  mutable std::mutex mutex_;
  std::vector<DetachedStart> starts_;
};

}  // namespace platform
