#pragma once
// The interface's two commands about the privileged service (service_check, install_service), the
// JSON form of the service status they and the start-up snapshot answer with, and two helpers of
// the automatic location choice: the front insertion and the order of verified candidates.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/service_client/service_calls.hpp"

namespace commands {
struct Context;
}
namespace platform {
class Shell;
}
namespace state {
struct AppState;
}

namespace pinger {

// A location's cached download-probe verdict.
enum class ProbeVerdict : std::uint8_t { ok, failed };
// The verdict for a location id: none when there is none or it is older than 300,000 ms.
using ProbeVerdictLookup = std::function<std::optional<ProbeVerdict>(std::string_view id)>;

}  // namespace pinger

namespace service {

// The service's answers to service_check, as the interface receives them.
enum class ServiceCheckResult : std::uint8_t { ok, outdated, stopped, unreachable, missing };
std::string_view check_result_name(ServiceCheckResult result);

// The version the service must report in its hello to count as current: this program's own.
inline constexpr std::string_view kCurrentServiceVersion = Q58_VERSION;
// The program's name for the service executable beside it.
inline constexpr std::string_view kServiceExeName = "q58-service.exe";

using Sleep = std::function<runtime::Task<void>(std::chrono::milliseconds)>;

// What service_check asks of the world. Empty members read as "no": not installed, not running,
// no connection, a session that cannot be opened.
struct ServiceCheckEnv {
  std::function<bool()> installed;
  std::function<bool()> running;
  // The connection status is connecting or connected.
  std::function<bool()> connection_active;
  // Opens a pipe session with its hello and closes it again; the version the service reported.
  std::function<runtime::Task<std::expected<std::string, commands::CommandError>>()> open_session_version;
  Sleep sleep;
};

// Never fails: "missing" at once; "stopped" after ten 500 ms waits and a last check; "ok" without
// pipe traffic while a connection is up; else "ok" or "outdated" by the hello's version, and
// "unreachable" when the session fails or takes more than 5 s.
runtime::Task<ServiceCheckResult> check_service(ServiceCheckEnv env);

// What install_service asks of the world.
struct InstallEnv {
  runtime::Runtime* runtime = nullptr;
  // The running program's executable (native path); none when unknown.
  std::function<std::optional<std::filesystem::path>()> executable_path;
  // The Program Files folders the service executable must lie under (Windows form).
  std::function<std::vector<std::string>()> program_files_roots;
  // The elevated install of the executable (Windows form); blocks until the installer exits.
  std::function<std::expected<void, commands::CommandError>(std::string exe_path)> install_elevated;
  std::function<bool()> installed;
  std::function<bool()> running;
  Sleep sleep;
};

// q58-service.exe beside the program, checked (cores_missing with its path when it cannot be
// read; service_install_failed with the Program Files rule's text, or when it is a link), installed
// on the blocking pool (service_install_failed with the text of a job that failed; the
// installer's own error unchanged), then up to 20 polls 250 ms apart for it to run; the status
// read afresh after them, running or not.
runtime::Task<std::expected<ServiceStatus, commands::CommandError>> install_service_flow(InstallEnv env);

// {"installed":…,"running":…}.
void serialize_service_status(json::Writer& out, const ServiceStatus& status);

// What the two commands reach through the application handle; the program registers
// program_service_command_services, tests register their own.
struct ServiceCommandServices {
  // Opens a session of its own on the state's pipe (hello included) and closes it again.
  std::function<runtime::Task<std::expected<std::string, commands::CommandError>>(std::shared_ptr<state::AppState>)>
      open_session_version;
  std::function<std::optional<std::filesystem::path>()> executable_path;
  std::function<std::vector<std::string>()> program_files_roots;
  std::function<std::expected<void, commands::CommandError>(std::string exe_path)> install_elevated;
  // Empty: a timer of the task's executor.
  Sleep sleep;
};

// The program's: the own executable (`executable` when known), the machine's Program Files
// folders, and the installer started through `shell`, which outlives the services.
std::shared_ptr<ServiceCommandServices> program_service_command_services(platform::Shell& shell,
                                                                         std::optional<std::filesystem::path> executable);

}  // namespace service

namespace state {

// Inserts `node` at the front; the others move back by one.
void prepend_node(std::vector<Node>& nodes, Node node);

// The ping map of the automatic choice: location id to its smoothed delay in milliseconds, none
// when it did not answer.
using PingMap = std::map<std::string, std::optional<std::uint32_t>, std::less<>>;

// True when `a` must come before `b`: answered pings first, and among them the ones whose
// download probe passed. Meant for a stable sort, which keeps every other order.
bool auto_select_order(const PingMap& pings, const Node& a, const Node& b, const pinger::ProbeVerdictLookup& verdict);

}  // namespace state

namespace commands {

runtime::Task<Answer> service_check(Context ctx);
runtime::Task<Answer> install_service(Context ctx);

}  // namespace commands
