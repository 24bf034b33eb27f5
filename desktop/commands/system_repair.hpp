#pragma once
// The Windows repairs the system check offers (repair_system): through the privileged service
// when it offers them, else by starting the service executable with its repair verb, elevated
// through the consent prompt unless the program already runs as administrator; the DNS flush
// needs no rights and runs here. The elevated start and the service path serve the TCP
// auto-tuning repair too.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/pipe/repair_fix.hpp"
#include "desktop/measurements/system_tools.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/service_client/service_install.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "platform/system/spawn.hpp"

namespace platform {
class Shell;
}
namespace state {
struct AppState;
struct Context;
}  // namespace state

namespace system_repair {

inline constexpr std::chrono::milliseconds kElevatedWait{60'000};
inline constexpr std::chrono::milliseconds kServiceExeLimit{60'000};
inline constexpr std::chrono::milliseconds kLocalStepLimit{15'000};
// The service program's name, as the failure of its repair verb names it.
inline constexpr std::string_view kServiceProgram = "q58-service";

// Elevated starts still running when their wait ended: they are left to finish (a repair that
// outlives the wait may still complete), held here so that nothing ends them before that.
class Outlived {
 public:
  // Keeps the process; those that ended meanwhile are let go.
  void keep(platform::Child child);
  std::size_t running();

 private:
  std::mutex mutex_;
  std::vector<platform::Child> children_;
};

// What the repairs reach outside the service pipe. Set-up registers the program's with the
// application handle; tests register their own.
struct RepairEnv {
  system_tools::SystemTools tools;
  platform::Shell* shell = nullptr;  // the consent prompt; lives as long as the program
  bool elevated = false;             // the program runs as administrator
  // The running program's executable (native); none when unknown.
  std::optional<std::filesystem::path> executable;
  // Where an executable started elevated may lie.
  service_client::InstallPlaces install_places;
  std::shared_ptr<Outlived> outlived = std::make_shared<Outlived>();
};

// The program's: the tools on `machine`, elevation as the platform records it, the machine's
// install places under its drive root.
std::shared_ptr<RepairEnv> program_repair_env(system_tools::SystemTools tools, platform::Shell& shell,
                                              std::optional<std::filesystem::path> executable);

// The process exit code, or the error text: "elevation_cancelled" (the prompt was declined),
// "ShellExecuteEx: <system text>" (the start failed), "ShellExecuteEx: no process handle", or
// "timeout" (still running after 60 s on the tools' clock, or its end could not be read; the
// process is left running). Blocking: ShellExecuteEx "runas", hidden, then the wait.
std::expected<std::uint32_t, std::string> run_elevated(const RepairEnv& env, std::string_view path,
                                                       std::string_view parameters);

// The service path both repairs try first: the service's answer to `request` when the shared
// session announces `feature`; none when there is no session, the feature is missing, or the
// service could not be reached (the caller then goes its own way). An error the service itself
// answered is final.
boost::asio::awaitable<std::optional<service_client::Answer>> through_service(state::AppState& state,
                                                                              std::string_view feature,
                                                                              json::Value request);

struct RepairOutcome {
  bool reboot = false;  // the Winsock reset needs a restart of Windows
  bool operator==(const RepairOutcome&) const = default;
};
using RepairResult = std::expected<RepairOutcome, command_error::CommandError>;

// repair_system: the fix of exactly that name ("unknown fix <name>" otherwise, not logged), every
// other outcome logged with the source "app"; internal "not ready" without the state or the env.
boost::asio::awaitable<RepairResult> run_repair(std::shared_ptr<state::AppState> state,
                                                std::shared_ptr<const RepairEnv> env, std::string fix);

// {"reboot":…}.
std::string outcome_json(const RepairOutcome& outcome);

runtime::Task<invoke::Answer> repair_system(state::Context ctx, std::string fix);

}  // namespace system_repair
