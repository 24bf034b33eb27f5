/*
 * Runs fixed sequences of Windows command-line tools and turns each outcome into success or one
 * message. A repair code picks a static table of steps; run_steps walks that table and shares one
 * time budget among its steps, and for each step the callback from run_repair leads to
 * run_system_tool, which starts the program and polls it until it ends or its time is up. Both
 * levels take their deadlines from the same clock, the one in the ToolRunner. The IPv6 query at
 * the end only reads the registry and shares no state with the repairs.
 */
#include "service/control/repair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/base/sys_error.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"

namespace svc_control {
namespace {

constexpr std::uint32_t kErrorPathNotFound = 3;

constexpr std::string_view kWinsockArgs[] = {"winsock", "reset"};
constexpr std::string_view kWinhttpArgs[] = {"winhttp", "reset", "proxy"};
constexpr std::string_view kTimeServiceArgs[] = {"start", "w32time"};
constexpr std::string_view kResyncArgs[] = {"/resync", "/force"};

// The step tables and the argument arrays they point at must stay static: repair_steps hands out
// spans into them, and a span owns nothing.
constexpr RepairStep kWinsockReset[] = {{"netsh.exe", kWinsockArgs, true}};
constexpr RepairStep kWinhttpProxyReset[] = {{"netsh.exe", kWinhttpArgs, true}};
// The time service may already run, or be disabled: the resync alone decides.
constexpr RepairStep kTimeResync[] = {{"net.exe", kTimeServiceArgs, false}, {"w32tm.exe", kResyncArgs, true}};

constexpr std::string_view kTcpip6Parameters = R"(SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters)";

std::string joined(std::span<const std::string_view> args) {
  std::string out;
  for (const auto arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

}  // namespace

// An empty span is a valid result: run_steps then has nothing to run and reports success.
std::span<const RepairStep> repair_steps(repair_fix::RepairFix code) {
  switch (code) {
    case repair_fix::RepairFix::winsock_reset: return kWinsockReset;
    case repair_fix::RepairFix::winhttp_proxy_reset: return kWinhttpProxyReset;
    case repair_fix::RepairFix::time_resync: return kTimeResync;
    case repair_fix::RepairFix::dns_flush: break;
  }
  return {};
}

ToolResult run_system_tool(const ToolRunner& runner, std::string_view tool, std::span<const std::string> args,
                           std::chrono::nanoseconds timeout) {
  const auto dir = platform::system_directory(runner.machine);
  if (!dir) return std::unexpected(svc_base::ServiceError{"GetSystemDirectoryW failed"});
  // The tool goes to the launcher as a path inside the system directory, not as a bare name, so no
  // search path decides which program runs.
  const auto program = platform::native_path(runner.machine.drive_root, platform::in_system_directory(*dir, tool));
  const auto folder = platform::native_path(runner.machine.drive_root, *dir);
  if (!program || !folder)
    return std::unexpected(svc_base::ServiceError{platform::error_text(platform::windows_error(kErrorPathNotFound))});

  platform::SpawnCommand command;
  command.program = program->string();
  command.args.assign(args.begin(), args.end());
  command.working_dir = folder->string();
  command.null_output = true;
  auto started = runner.launcher->spawn(command);
  if (!started) return std::unexpected(svc_base::ServiceError{std::move(started).error().message});
  platform::Child& child = *started;

  // The time starts to count after the spawn, so a slow start does not use up the tool's own
  // limit. The cast drops fractions of a millisecond.
  const std::int64_t deadline =
      runner.clock->monotonic_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  for (;;) {
    // Polling comes before the deadline check, so a tool that ended during the last sleep is
    // judged by its exit code and not as timed out. Even a zero timeout gets one poll.
    auto polled = child.try_poll();
    if (!polled) {
      child.kill();
      return std::unexpected(svc_base::ServiceError{"wait failed: " + platform::error_text(polled.error())});
    }
    // The cast makes the code signed: 0xFFFFFFFF is reported as "exit -1".
    if (*polled) {
      const auto code = static_cast<std::int32_t>(**polled);
      if (code == 0) return {};
      return std::unexpected(svc_base::ServiceError{fmt::format("exit {}", code)});
    }
    if (runner.clock->monotonic_ms() >= deadline) {
      // Killing waits for the end too: no tool outlives its request.
      child.kill();
      return std::unexpected(svc_base::ServiceError{"timed out"});
    }
    runner.sleep->sleep(kToolPoll);
  }
}

ToolResult run_steps(std::span<const RepairStep> steps, const platform::Clock& clock, const StepRunner& run) {
  const std::int64_t deadline = clock.monotonic_ms() + kRepairBudget.count();
  for (const RepairStep& step : steps) {
    // If the first step took 15 s of the 17 s, the second gets min(2 s, 15 s) = 2 s. Past the
    // deadline the difference would be negative, so it is raised to 0; the step is still started
    // then.
    const std::int64_t left = std::max<std::int64_t>(deadline - clock.monotonic_ms(), 0);
    const auto timeout = std::chrono::milliseconds(std::min<std::int64_t>(left, kStepLimit.count()));
    auto done = run(step, timeout);
    if (!done && step.required)
      return std::unexpected(
          svc_base::ServiceError{fmt::format("{} {}: {}", step.tool, joined(step.args), done.error().message)});
  }
  return {};
}

ToolResult run_repair(const ToolRunner& runner, repair_fix::RepairFix code) {
  return run_steps(repair_steps(code), *runner.clock,
                   [&runner](const RepairStep& step, std::chrono::nanoseconds timeout) {
                     // The table holds views, while run_system_tool takes strings, so the
                     // arguments are copied for the length of the call.
                     const std::vector<std::string> args(step.args.begin(), step.args.end());
                     return run_system_tool(runner, step.tool, args, timeout);
                   });
}

bool ipv6_disabled_components(const platform::Registry& registry) {
  const auto key =
      platform::open_registry_key(registry, platform::RootKey::LocalMachine, kTcpip6Parameters, platform::kKeyRead);
  if (!key) return true;
  // Only bit 0 counts: 0x01 and 0xFF give false, 0x20 gives true.
  const auto value = platform::read_registry_dword(*key, "DisabledComponents");
  return !(value && (*value & 0x01u) != 0);
}

}  // namespace svc_control
