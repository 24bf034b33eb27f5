#pragma once
// The interface's two commands about the privileged service (service_check, install_service) and
// the flows behind them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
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

namespace state {
struct Context;
}  // namespace state

namespace commands {

// The service's answers to service_check, as the interface receives them.
enum class ServiceCheckResult : std::uint8_t { ok, outdated, stopped, unreachable, missing };
std::string_view check_result_name(ServiceCheckResult result);

// The version the service must report in its hello to count as current: this program's own.
inline constexpr std::string_view kCurrentServiceVersion = Q58_VERSION;

// What service_check asks of the world.
class ServiceCheckEnv {
 public:
  virtual ~ServiceCheckEnv() = default;
  virtual bool installed() = 0;
  virtual bool running() = 0;
  // The connection status is connecting or connected.
  virtual bool connection_active() = 0;
  // Opens a pipe session with its hello and closes it again; the version the service reported.
  virtual runtime::Task<std::expected<std::string, command_error::CommandError>> open_session_version() = 0;
  virtual runtime::Task<void> sleep(std::chrono::milliseconds delay) = 0;
};

// Never fails: "missing" at once; "stopped" after ten 500 ms waits and a last check; "ok" without
// pipe traffic while a connection is up; else "ok" or "outdated" by the hello's version, and
// "unreachable" when the session fails or takes more than 5 s. The session and the race against
// it may outlast the check: they hold `env`.
runtime::Task<ServiceCheckResult> check_service(std::shared_ptr<ServiceCheckEnv> env);

// What install_service asks of the world: the installer, the service manager's answers and the
// waits between them.
class InstallEnv {
 public:
  virtual ~InstallEnv() = default;
  virtual service_client::ServiceCommandServices& installer() = 0;
  virtual bool installed() = 0;
  virtual bool running() = 0;
  virtual runtime::Task<void> sleep(std::chrono::milliseconds delay) = 0;
};

// The service executable beside the program (service_client::kServiceExeName), checked
// (cores_missing with its path as the user reads it when it cannot be read; the refusal of
// service_client::install_refusal), installed
// on the blocking pool (service_install_failed with the text of a job that failed; the
// installer's own error unchanged), then up to 20 polls 250 ms apart for it to run; the status
// read afresh after them, running or not. The installer runs on `runtime`'s blocking pool
// (service_install_failed "no installer" without one) and holds `env`.
runtime::Task<std::expected<service_client::ServiceStatus, command_error::CommandError>> install_service_flow(
    runtime::Runtime* runtime, std::shared_ptr<InstallEnv> env);

}  // namespace commands

namespace commands {

runtime::Task<invoke::Answer> service_check(state::Context ctx);
runtime::Task<invoke::Answer> install_service(state::Context ctx);

}  // namespace commands
