#pragma once
// The service process's side of the stand-in service control manager: StartServiceCtrlDispatcher,
// RegisterServiceCtrlHandlerEx and SetServiceStatus. The supervisor hands the process one end of
// a socket pair (its number in Q58_SCM_CHANNEL); status reports go up it, controls come down.
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "platform/base/sys_error.hpp"
#include "platform/ipc/service_manager.hpp"

namespace platform {

inline constexpr std::string_view kServiceChannelVariable = "Q58_SCM_CHANNEL";

// What SetServiceStatus reports; the manager adds the process id.
struct ServiceStatusReport {
  std::uint32_t state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatusReport&) const = default;
};

// A control as the handler receives it; a session change carries the session id of its
// WTSSESSION_NOTIFICATION.
using ControlHandler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, std::uint32_t session_id)>;

// What the service's main function reaches the manager through.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // ERROR_SERVICE_DOES_NOT_EXIST for a name the dispatcher was not started with.
  virtual std::expected<void, SysError> register_handler(std::string_view name, ControlHandler handler) = 0;
  virtual std::expected<void, SysError> set_status(const ServiceStatusReport& report) = 0;
};

using ServiceMain = std::function<void(ServiceHost& host)>;

// Runs `main` on a thread of its own and delivers controls to its handler on the calling thread;
// returns once `main` has returned. ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in a process that
// the supervisor did not start.
std::expected<void, SysError> run_service_dispatcher(std::string_view name, const ServiceMain& main);

}  // namespace platform
