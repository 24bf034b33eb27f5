#pragma once
// Other processes, seen through /proc, signals and pidfds: what the shell asks of them at start
// (is it still there, which executable is it, end it, wait for it) and whether this process runs
// elevated.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/base/sys_error.hpp"

namespace platform {

// The full path of the process's executable (the /proc/<pid>/exe link); none when it cannot be
// read: the process is gone, a zombie, or another user's.
std::optional<std::string> process_image_path(std::uint32_t pid);
// This process's executable; none when /proc cannot tell.
std::optional<std::string> own_executable_path();
// Ends the process at once (SIGKILL: like TerminateProcess it gives the process no say).
std::expected<void, SysError> terminate_process(std::uint32_t pid);
// True while the process exists and has not exited; a zombie has exited.
bool process_alive(std::uint32_t pid);
// Waits until the process ends or `limit` passes (none: no limit). Returns at once when the
// process cannot be watched (gone, or no pidfd for it).
void wait_for_process(std::uint32_t pid, std::optional<std::chrono::milliseconds> limit);
// Elevation as the platform records it: the effective user is root, or the elevated-start
// stand-in marked this process (MachineOptions::elevated_start, from its command line).
bool running_elevated(bool elevated_start);

// The same facilities behind one interface, so the entry can be driven with recorded or faulted
// ones.
class ProcessFacilities {
 public:
  virtual ~ProcessFacilities() = default;
  virtual bool elevated() const = 0;
  virtual std::optional<std::string> own_executable_path() const = 0;
  virtual std::optional<std::string> image_path(std::uint32_t pid) const = 0;
  virtual std::expected<void, SysError> terminate(std::uint32_t pid) const = 0;
  virtual bool alive(std::uint32_t pid) const = 0;
  virtual void wait(std::uint32_t pid, std::optional<std::chrono::milliseconds> limit) const = 0;
};

// The real ones above; `elevated_start` as for running_elevated.
class SystemProcesses final : public ProcessFacilities {
 public:
  explicit SystemProcesses(bool elevated_start) : elevated_start_(elevated_start) {}
  bool elevated() const override;
  std::optional<std::string> own_executable_path() const override;
  std::optional<std::string> image_path(std::uint32_t pid) const override;
  std::expected<void, SysError> terminate(std::uint32_t pid) const override;
  bool alive(std::uint32_t pid) const override;
  void wait(std::uint32_t pid, std::optional<std::chrono::milliseconds> limit) const override;

 private:
  bool elevated_start_;
};

}  // namespace platform
