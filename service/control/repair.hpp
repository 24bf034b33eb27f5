#pragma once
// The network repairs the desktop program asks the service for, carried out by the system's own
// tools under a time budget so that no tool outlives its request; and a small system query of
// the same kind: the machine's IPv6 state. The tools come from platform::system_directory.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/spawn.hpp"
#include "service/base/service_error.hpp"
#include "service/base/sleeper.hpp"
#include "service/base/validate.hpp"

namespace svc_control {

// Success, or the message the caller puts into its answer.
using ToolResult = std::expected<void, svc_base::ServiceError>;

// One tool run of a repair. A step that is not required may fail without failing the repair.
struct RepairStep {
  std::string_view tool;  // a program in the system directory
  std::span<const std::string_view> args;
  bool required = true;
};

// The steps of a repair, in the order they run. dns_flush has none: validation refuses it
// before a repair starts.
std::span<const RepairStep> repair_steps(repair_fix::RepairFix code);

// The whole repair and each of its steps.
inline constexpr std::chrono::milliseconds kRepairBudget{17'000};
inline constexpr std::chrono::milliseconds kStepLimit{15'000};
// How often a running tool is asked whether it has ended.
inline constexpr std::chrono::milliseconds kToolPoll{50};

// How tools are started and waited for. The service keeps one launcher for its whole run.
struct ToolRunner {
  std::shared_ptr<platform::Launcher> launcher;
  std::shared_ptr<const platform::Clock> clock;
  // The polls' waits.
  std::shared_ptr<svc_base::Sleeper> sleep;
  // The system directory and the drive root its Windows path is found through.
  platform::MachineOptions machine;
};

// Runs <system dir>\<tool> with the arguments, in the system directory, with null standard
// streams and the service's environment, and waits at most `timeout`; a tool still running then
// is killed and waited for. Failures: "GetSystemDirectoryW failed", the system error text of a
// failed start, "wait failed: <system error text>", "exit <signed code>", "timed out".
ToolResult run_system_tool(const ToolRunner& runner, std::string_view tool, std::span<const std::string> args,
                           std::chrono::nanoseconds timeout);

// Runs one step with the time it may take.
using StepRunner = std::function<ToolResult(const RepairStep& step, std::chrono::nanoseconds timeout)>;

// Runs the steps in order within one budget of 17 s: each gets the time left, at most 15 s (zero
// once the budget is spent). A failing step that is not required is passed over; a failing
// required step ends the repair with "<tool> <args joined by spaces>: <message>".
ToolResult run_steps(std::span<const RepairStep> steps, const platform::Clock& clock, const StepRunner& run);

// The repair `code` with its system tools.
ToolResult run_repair(const ToolRunner& runner, repair_fix::RepairFix code);

// Whether IPv6 is usable: false only when HKLM\SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters
// holds a 32-bit DisabledComponents with bit 0 set; true when the key or the value is missing,
// of another type or unreadable.
bool ipv6_disabled_components(const platform::Registry& registry);

}  // namespace svc_control
