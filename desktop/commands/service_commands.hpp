#pragma once
// The interface's two commands about the privileged service (service_check, install_service) and
// the flows behind them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/service_client/service_access.hpp"
#include "desktop/service_client/service_calls.hpp"

namespace commands {
struct Context;
}

namespace service {

// The service's answers to service_check, as the interface receives them.
enum class ServiceCheckResult : std::uint8_t { ok, outdated, stopped, unreachable, missing };
std::string_view check_result_name(ServiceCheckResult result);

// The version the service must report in its hello to count as current: this program's own.
inline constexpr std::string_view kCurrentServiceVersion = Q58_VERSION;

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
  // The folder that stands for C:\ : the executable's Windows form comes from it.
  std::filesystem::path drive_root = "/";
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

}  // namespace service

namespace commands {

runtime::Task<Answer> service_check(Context ctx);
runtime::Task<Answer> install_service(Context ctx);

}  // namespace commands
