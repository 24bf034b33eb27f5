#pragma once
// The stand-in service control manager's running half: a process that starts services by their
// stored command line, carries their status reports into the service table and controls down to
// them, restarts them by their failure actions and starts the automatic ones when it starts (a
// boot). Callers reach it through FileServiceManager's start and control calls.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/base/sys_error.hpp"
#include "platform/ipc/service_manager.hpp"

namespace platform {

// How long a control waits for the service's handler to answer.
inline constexpr std::uint32_t kControlReplyTimeoutMs = 30'000;

// The failures of one service the supervisor remembers.
struct FailureHistory {
  std::uint32_t count = 0;
  std::optional<std::int64_t> last_ms;  // monotonic milliseconds of the last failure
};

// Counts one more failure at `now_ms` and answers the action for it: the count starts again after
// `reset_period_s` seconds without a failure; past the last action the last one repeats. None
// when there are no actions or the action is "none".
std::optional<FailureAction> next_failure_action(FailureHistory& history, const FailureActions& actions,
                                                 std::int64_t now_ms);

// Whether a run that ended counts as a failure: a process that ended without reporting stopped
// always, a stopped report with a non-zero exit code when the non-crash flag is on.
bool run_failed(bool reported_stopped, const ServiceStatus& last, bool failure_actions_on_non_crash);

class Supervisor {
 public:
  // Listens at supervisor_socket(root) (EADDRINUSE when another supervisor answers there), marks
  // services left running by an earlier supervisor stopped and starts the automatic ones. A
  // service's program named by a Windows path is found through `drive_root`.
  static std::expected<std::unique_ptr<Supervisor>, SysError> start(const std::filesystem::path& root,
                                                                   const std::filesystem::path& drive_root = "/");
  // Stops listening and kills the services it runs.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  struct Impl;

 private:
  explicit Supervisor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
