#pragma once
// An owned handle on another process that can only be waited on (OpenProcess with SYNCHRONIZE):
// a pidfd, which pins the process so a recycled pid is never watched by mistake.
#include <chrono>
#include <cstdint>
#include <optional>

namespace platform {

class ProcessHandle {
 public:
  // None when the process is gone or cannot be watched.
  static std::optional<ProcessHandle> open(std::uint32_t pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  enum class Wait : std::uint8_t { exited, timed_out, failed };
  // Waits up to `limit` real time for the process to end.
  Wait wait(std::chrono::milliseconds limit) const;

 private:
  explicit ProcessHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
