#pragma once
// The kill switch's filters do not see Hyper-V virtual machines. Where Windows has the Hyper-V
// firewall, two of its rules block the machines' traffic while the kill switch holds without a
// tunnel. PowerShell manages the rules, and a run can take many seconds, so one worker thread
// applies the wanted state: requesters (who hold the kill-switch lock) only set it and signal.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/clock.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/system/spawn.hpp"
#include "service/base/service_error.hpp"
#include "service/base/sleeper.hpp"
#include "service/control/repair.hpp"
#include "service/state/log_ring.hpp"

namespace svc_state {
struct ServiceState;
}

namespace svc_control {

struct HyperVRule {
  std::string name;            // "Q58-VPN-block-in"
  std::string_view direction;  // "Inbound" or "Outbound"
};

// The inbound rule, then the outbound rule.
std::array<HyperVRule, 2> hyperv_rule_names();

enum class HyperVOutcome : std::uint8_t {
  done,
  not_available,  // this Windows has no Hyper-V firewall cmdlets
};
// The outcome, or "GetSystemDirectoryW failed", the system's text for a failed start or wait,
// "powershell timed out", or "powershell exit <code>: <first non-blank line of its error output,
// trimmed>".
using HyperVResult = std::expected<HyperVOutcome, svc_base::ServiceError>;

// One PowerShell run that removes both rules and, when `block`, creates them again. PowerShell
// is found in the machine's system directory and gets the step limit of a repair tool (on the
// runner's clock): still running then, it is killed and the run fails with "powershell timed out".
HyperVResult hyperv_rules(const ToolRunner& runner, bool block);

// The worker's retry rule: a target is tried at most five times, a minute apart.
inline constexpr int kHyperVAttempts = 5;
inline constexpr std::chrono::milliseconds kHyperVRetryWait{60'000};

enum class HyperVApplied : std::uint8_t { not_blocked, blocked, pending };

// What the worker and its requesters share. Its lock is taken inside the kill-switch lock and
// only the log rings' locks are taken inside it.
struct HyperVState {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;  // no run before the first wish, whatever the thread's start order
  bool wanted = false;
  // Pending at first, so the first request always leads to a run that clears leftover rules.
  HyperVApplied applied = HyperVApplied::pending;
  bool stopping = false;
  // Raised when `wanted` changes (and at stop): cuts the worker's retry wait short.
  std::atomic<bool> woken{false};
};

// Sets `wanted` under the worker's lock and wakes the worker; never waits for PowerShell.
void want_hyperv_block(HyperVState& state, bool block);

// What the worker works with.
struct HyperVWatch {
  std::function<HyperVResult(bool block)> run;
  svc_state::LogFn log;
  // The retry wait, cut short by a change of `wanted`; false when cut short.
  std::shared_ptr<svc_base::Sleeper> sleep;
};

// The worker's loop: applies `wanted` whenever it differs from what is applied, until `stopping`.
void hyperv_watch(HyperVState& state, const HyperVWatch& watch);

// The worker thread with its state; stopping it waits for a PowerShell run in progress.
class HyperVWorker {
 public:
  explicit HyperVWorker(HyperVWatch watch);
  ~HyperVWorker();
  HyperVWorker(const HyperVWorker&) = delete;
  HyperVWorker& operator=(const HyperVWorker&) = delete;

  void want_block(bool block) { want_hyperv_block(state_, block); }
  HyperVState& state() { return state_; }

 private:
  HyperVState state_;
  HyperVWatch watch_;
  std::thread thread_;
};

// Fills the state's Hyper-V requests: the first starts the worker, logging into the
// service's rings and running PowerShell through `launcher`; every request sets `wanted`.
void install_hyperv_worker(svc_state::ServiceState& state, std::shared_ptr<platform::Launcher> launcher,
                           platform::MachineOptions machine);

}  // namespace svc_control
