#pragma once
// The service's life under the service control manager: its main function with the start checks
// and the start order, the stop sequence with its exit codes, and the control handler.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/ipc/service_dispatcher.hpp"
#include "service/base/channel.hpp"
#include "service/base/service_error.hpp"
#include "service/state/folders.hpp"
#include "service/state/service_state.hpp"

namespace svc_server {

// Values on the control channel.
inline constexpr std::uint32_t kStopValue = 0;
inline constexpr std::uint32_t kShutdownValue = 0xFFFFFFFF;
inline constexpr std::uint32_t kPipeServerFailed = 3;
// The service-specific exit code of a failed start check.
inline constexpr std::uint32_t kStartCheckFailed = 2;
// STOP, SHUTDOWN and SESSIONCHANGE.
inline constexpr std::uint32_t kRunningControls = 0x85;
inline constexpr std::chrono::milliseconds kStopPendingHint{20'000};
inline constexpr std::uint32_t kWtsSessionLogoff = 6;

using ValueChannel = std::shared_ptr<svc_base::Channel<std::uint32_t>>;

// The handler's context: both channels, which it only sends on.
struct HandlerContext {
  ValueChannel control;
  ValueChannel logoff;
};

// Only sends on the channels, so it returns at once. NO_ERROR, or ERROR_CALL_NOT_IMPLEMENTED for
// a control the service does not take.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, std::uint32_t session_id,
                              const HandlerContext& context);

// The start checks of the service's main function.
class HostChecks {
 public:
  virtual ~HostChecks() = default;
  virtual std::expected<svc_state::ServicePaths, svc_base::ServiceError> service_paths() = 0;
  virtual std::expected<void, svc_base::ServiceError> require_program_files(std::string_view install_dir) = 0;
  virtual std::expected<std::string, svc_base::ServiceError> read_allowed_sid() = 0;
};

// What the service's main function starts once the checks passed.
class HostStarts {
 public:
  virtual ~HostStarts() = default;
  // The shared record; threads that are never joined keep their own reference to it.
  virtual std::shared_ptr<svc_state::ServiceState> make_state(const svc_state::ServicePaths& paths) = 0;
  // Puts back a saved kill switch (and starts its retry thread when that fails).
  virtual void restore_kill_switch(const std::shared_ptr<svc_state::ServiceState>& state) = 0;
  // The LAN-VPN watcher, then the filter watchdog.
  virtual void start_watchers(const std::shared_ptr<svc_state::ServiceState>& state) = 0;
  virtual void start_session_logoff(const std::shared_ptr<svc_state::ServiceState>& state, ValueChannel logoff) = 0;
  virtual void start_pipe_server(const std::shared_ptr<svc_state::ServiceState>& state, std::string sid,
                                 ValueChannel control) = 0;
};

// What the service's main function checks and starts; the program's is program_host_parts().
struct HostParts {
  std::shared_ptr<HostChecks> checks;
  std::shared_ptr<HostStarts> starts;
};

// The service entry point: returns when the service has stopped.
void service_main(platform::ServiceHost& host, const HostParts& parts);

// The stop sequence for the control channel's value: shutdown rule for killswitch.json,
// stop-pending, engine, DNS trace, filtering session, stopped with 0 or the value as
// service-specific code.
void stop_service(svc_state::ServiceState& state, platform::ServiceHost& host, std::uint32_t value);

}  // namespace svc_server
