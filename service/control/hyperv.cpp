#include "service/control/hyperv.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/base/text.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/tool_output.hpp"
#include "service/control/repair.hpp"
#include "service/state/service_state.hpp"

namespace svc_control {
namespace {

constexpr std::string_view kProduct = "Q58 VPN";
constexpr std::uint32_t kErrorPathNotFound = 3;
// Of PowerShell's error output only the first line that says something is reported.
constexpr std::size_t kErrorOutputCap = 65'536;

std::string rule_prefix() {
  std::string out(kProduct);
  for (char& c : out)
    if (c == ' ') c = '-';
  return out;
}

// The whole change in one run: without the cmdlets it ends with 3 before touching anything, and
// removing before creating replaces a rule someone changed by hand.
std::string script(bool block) {
  const auto rules = hyperv_rule_names();
  std::string out =
      "$ErrorActionPreference='Stop';"
      "if(-not(Get-Command New-NetFirewallHyperVRule -ErrorAction SilentlyContinue)){exit 3};";
  for (const auto& rule : rules)
    out += fmt::format(
        "Get-NetFirewallHyperVRule -Name '{}' -ErrorAction SilentlyContinue|Remove-NetFirewallHyperVRule;", rule.name);
  if (block)
    for (const auto& rule : rules)
      out += fmt::format(
          "New-NetFirewallHyperVRule -Name '{}' -DisplayName '{} kill switch ({})' -Direction {} -Action Block "
          "-Enabled True|Out-Null;",
          rule.name, kProduct, rule.direction, rule.direction);
  out += "exit 0";
  return out;
}

std::string_view first_non_blank_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text::trim(text.substr(0, end));
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

HyperVApplied applied_of(bool block) { return block ? HyperVApplied::blocked : HyperVApplied::not_blocked; }

}  // namespace

std::array<HyperVRule, 2> hyperv_rule_names() {
  const std::string prefix = rule_prefix();
  return {HyperVRule{prefix + "-block-in", "Inbound"}, HyperVRule{prefix + "-block-out", "Outbound"}};
}

HyperVResult hyperv_rules(const ToolRunner& runner, bool block) {
  const platform::MachineOptions& machine = runner.machine;
  const auto dir = platform::system_directory(machine);
  if (!dir) return std::unexpected(svc_base::ServiceError{"GetSystemDirectoryW failed"});
  const std::string home = platform::in_system_directory(*dir, R"(WindowsPowerShell\v1.0)");
  const auto program = platform::native_path(machine.drive_root, platform::in_system_directory(home, "powershell.exe"));
  if (!program)
    return std::unexpected(svc_base::ServiceError{platform::error_text(platform::windows_error(kErrorPathNotFound))});

  platform::ToolCommand command{
      .program = program->string(),
      .args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script(block)},
      // The service's own module path may point at a user's modules; the system's cmdlets are wanted.
      .env_add = {{"PSModulePath", platform::in_system_directory(home, "Modules")}},
      .output_cap = 0,
      .error_cap = kErrorOutputCap,
      // A PowerShell that hangs (a stuck firewall service, a module that waits for input) must
      // not hold the worker, or the uninstall and restore verbs, for good: killed and reaped.
      .limit = kStepLimit,
      .poll = kToolPoll};
  const auto ran = platform::run_tool_output(*runner.launcher, command, *runner.clock,
                                             [&runner](std::chrono::milliseconds ms) { runner.sleep->sleep(ms); });
  if (!ran) return std::unexpected(svc_base::ServiceError{ran.error().message});
  if (!ran->exit_code) return std::unexpected(svc_base::ServiceError{"powershell timed out"});
  const auto code = static_cast<std::int32_t>(*ran->exit_code);
  if (code == 0) return HyperVOutcome::done;
  if (code == 3) return HyperVOutcome::not_available;
  return std::unexpected(svc_base::ServiceError{
      fmt::format("powershell exit {}: {}", code, first_non_blank_line(text::to_valid_utf8(ran->errors)))});
}

void want_hyperv_block(HyperVState& state, bool block) {
  {
    std::lock_guard lock(state.mutex);
    // Only a change cuts the retry wait short: the filter watchdog repeats the same wish every
    // few seconds while it cannot restore the filters, and the attempts must stay a minute apart.
    if (state.wanted != block) state.woken = true;
    state.wanted = block;
    state.asked = true;
  }
  state.changed.notify_all();
}

void hyperv_watch(HyperVState& state, const HyperVWatch& watch) {
  std::optional<bool> last_target;
  int failures = 0;
  bool not_available_logged = false;
  std::optional<std::string> last_error;

  std::unique_lock lock(state.mutex);
  for (;;) {
    state.changed.wait(lock,
                       [&] { return state.stopping || (state.asked && applied_of(state.wanted) != state.applied); });
    if (state.stopping) return;
    const bool target = state.wanted;
    if (last_target != target) failures = 0;
    last_target = target;

    lock.unlock();
    const HyperVResult result = watch.run(target);
    lock.lock();

    if (result && *result == HyperVOutcome::done) {
      state.applied = applied_of(target);
      watch.log(target ? "Hyper-V firewall: virtual machines blocked" : "Hyper-V firewall: virtual machines unblocked");
      failures = 0;
      continue;
    }
    if (result) {
      // Settled: no Windows update appears while the service runs.
      state.applied = applied_of(target);
      if (!not_available_logged)
        watch.log("Hyper-V firewall is not available (needs Windows 11 22H2+), virtual machines are not covered");
      not_available_logged = true;
      continue;
    }
    state.applied = HyperVApplied::pending;
    ++failures;
    if (last_error != result.error().message) {
      watch.log("Hyper-V firewall rules failed: " + result.error().message);
      last_error = result.error().message;
    }
    if (state.wanted != target) continue;
    if (failures >= kHyperVAttempts) {
      watch.log("Hyper-V firewall: giving up until the next change");
      state.applied = applied_of(target);
      continue;
    }
    state.woken = false;
    lock.unlock();
    watch.sleep->sleep_unless_raised(kHyperVRetryWait, state.woken);
    lock.lock();
  }
}

HyperVWorker::HyperVWorker(HyperVWatch watch) : watch_(std::move(watch)) {
  thread_ = std::thread([this] { hyperv_watch(state_, watch_); });
}

HyperVWorker::~HyperVWorker() {
  {
    std::lock_guard lock(state_.mutex);
    state_.stopping = true;
    state_.woken = true;
  }
  state_.changed.notify_all();
  thread_.join();
}

namespace {

// The worker, started by the first request.
class LazyHyperVWorker final : public svc_state::HyperVRequests {
 public:
  explicit LazyHyperVWorker(HyperVWatch watch) : watch_(std::move(watch)) {}
  void want_block(bool block) override {
    std::lock_guard lock(mutex_);
    if (!worker_) worker_ = std::make_unique<HyperVWorker>(watch_);
    worker_->want_block(block);
  }

 private:
  HyperVWatch watch_;
  std::mutex mutex_;
  std::unique_ptr<HyperVWorker> worker_;
};

}  // namespace

void install_hyperv_worker(svc_state::ServiceState& state, std::shared_ptr<platform::Launcher> launcher,
                           platform::MachineOptions machine) {
  HyperVWatch watch{.run = [runner = ToolRunner{std::move(launcher), state.clock, state.sleep, std::move(machine)}](
                               bool block) { return hyperv_rules(runner, block); },
                    .log = svc_state::ring_logger(state.lines, state.events),
                    .sleep = state.sleep};
  // The worker dies with the requests, a member of the state declared after the rings, so it
  // stops before the rings it logs into go.
  state.hyperv = std::make_shared<LazyHyperVWorker>(std::move(watch));
}

}  // namespace svc_control
