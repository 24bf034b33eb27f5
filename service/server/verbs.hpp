#pragma once
// The service program's verbs: install, uninstall, run, console, restore and repair, chosen by the
// first argument.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/system/event_trace.hpp"
#include "platform/system/registry.hpp"
#include "service/base/service_error.hpp"
#include "service/base/sleeper.hpp"
#include "service/base/validate.hpp"
#include "service/control/hyperv.hpp"
#include "service/control/repair.hpp"
#include "service/state/folders.hpp"

namespace svc_server {

inline constexpr std::string_view kProgramName = "q58-service";
inline constexpr std::string_view kProductName = "Q58 VPN";
inline constexpr std::string_view kAllowedSidKey = R"(SOFTWARE\Q58 VPN\Service)";
inline constexpr std::string_view kAllowedSidValue = "AllowedSid";
inline constexpr std::string_view kServiceDescription =
    "Runs the Q58 VPN tunnel (TUN) and kill switch without administrator prompts.";
inline constexpr std::string_view kServiceDependency = "BFE";
// What install opens or creates the service with: stop, start, query status, change configuration.
inline constexpr std::uint32_t kInstallAccess = 0x36;
inline constexpr std::chrono::milliseconds kStopWait{20'000};
inline constexpr std::chrono::milliseconds kStopPoll{250};
inline constexpr std::uint32_t kResetPeriodSeconds = 86'400;
// What the service-control layer reports for any failed call.
inline constexpr std::string_view kWinapiError = "IO error in winapi call";

std::string usage_text();
std::string repair_usage_text();

struct VerbEnv;

// Where the verbs write: lines for standard output and standard error (without their line feed).
class VerbOutput {
 public:
  virtual ~VerbOutput() = default;
  virtual void out(std::string_view line) = 0;
  virtual void err(std::string_view line) = 0;
};

// What the verbs run on the machine besides the service table: the running executable's path,
// PowerShell for the Hyper-V rules, and the repairs' system tools.
class VerbTools {
 public:
  virtual ~VerbTools() = default;
  virtual std::expected<std::string, svc_base::ServiceError> exe_path() = 0;
  virtual svc_control::HyperVResult hyperv_rules(bool block) = 0;
  virtual svc_control::ToolResult run_repair(repair_fix::RepairFix code) = 0;
};

// The verbs that hand over to other parts of the program.
class VerbHandovers {
 public:
  virtual ~VerbHandovers() = default;
  virtual std::expected<void, svc_base::ServiceError> run_dispatcher() = 0;
  virtual std::expected<void, svc_base::ServiceError> console_listen(std::optional<std::string> sid) = 0;
  // `verbs`: the facilities the verb runs with, which the restore verb reaches the system through.
  virtual std::expected<void, svc_base::ServiceError> restore(const VerbEnv& verbs, bool elevated) = 0;
};

// What the verbs reach the system through. The program's is program_verb_env().
struct VerbEnv {
  // The machine the program was started on: install records its options in the service's
  // command line, as the service must not take them from its environment.
  platform::MachineOptions machine;
  std::shared_ptr<platform::ServiceControl> services;
  std::shared_ptr<platform::Registry> registry;
  std::shared_ptr<const platform::Clock> clock;
  // The waits of the stop loop.
  std::shared_ptr<svc_base::Sleeper> sleep;
  std::shared_ptr<VerbOutput> output;
  std::shared_ptr<platform::EventTracing> tracing;
  std::shared_ptr<VerbTools> tools;
  std::shared_ptr<VerbHandovers> handovers;
};

// The value after the first argument (the verb included) that is exactly "--sid"; none when
// "--sid" is absent or last.
std::optional<std::string> sid_option(std::span<const std::string> args);

// Stops the service and waits up to 20 s, looking every 250 ms, for it to report stopped. Never
// fails: the caller's next step reports what the system says.
void stop_service_and_wait(const VerbEnv& env, const platform::ServiceHandle& service);

// The registration install writes for an executable; the command line carries the machine's
// options (none for the machine itself) before the verb.
platform::ServiceRegistration service_registration(std::string_view exe_path,
                                                   const platform::MachineOptions& machine = {});
platform::FailureActions service_failure_actions();

// Runs the verb of `args` (the program name dropped); the error text is what the program writes
// to standard error before it exits with 1.
std::expected<void, svc_base::ServiceError> run_command_line(const VerbEnv& env, std::span<const std::string> args);

std::expected<void, svc_base::ServiceError> install(const VerbEnv& env, std::span<const std::string> args);
std::expected<void, svc_base::ServiceError> uninstall(const VerbEnv& env);
std::expected<void, svc_base::ServiceError> repair(const VerbEnv& env, std::span<const std::string> args);

}  // namespace svc_server
