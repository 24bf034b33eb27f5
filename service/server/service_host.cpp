/*
 * Carries the service from handler registration to its final stopped report. The control handler
 * turns control codes into values on two shared channels and does no work itself, so teardown runs
 * on the thread of the main function. That function registers the handler, makes the start checks,
 * reports running, starts the parts and then blocks on the control channel. The value it receives,
 * a stop, a shutdown or a failure code, goes to the stop sequence, which also decides the exit
 * code.
 */
#include "service/server/service_host.hpp"

#include <optional>
#include <utility>

#include "platform/ipc/service_manager.hpp"
#include "service/base/service_info.hpp"
#include "service/control/engine.hpp"
#include "service/control/kill_switch_file.hpp"
#include "service/state/dns_trace.hpp"
#include "service/state/wfp_filters.hpp"

namespace svc_server {
namespace {

// The service manager reads the service-specific code only when win32_exit_code is
// ERROR_SERVICE_SPECIFIC_ERROR, so both are set together. Value 0 leaves the report's default exit
// codes; kPipeServerFailed goes out as specific code 3.
platform::ServiceStatusReport stopped(std::uint32_t value) {
  platform::ServiceStatusReport r;
  r.state = platform::kServiceStopped;
  if (value != 0) {
    r.win32_exit_code = platform::kErrorServiceSpecificError;
    r.service_specific_exit_code = value;
  }
  return r;
}

}  // namespace

std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, std::uint32_t session_id,
                              const HandlerContext& context) {
  switch (control) {
    case platform::kControlStop:
      context.control->send(kStopValue);
      return 0;
    case platform::kControlShutdown:
      context.control->send(kShutdownValue);
      return 0;
    case platform::kControlInterrogate:
      return 0;
    case platform::kControlSessionChange:
      // Session-change events run from 1 to 11. Event 5 is accepted and dropped, 6 (logoff) sends
      // the session's id on, and 12 is refused like an unknown control.
      if (event_type < 1 || event_type > 11) return platform::kErrorCallNotImplemented;
      if (event_type == kWtsSessionLogoff) context.logoff->send(session_id);
      return 0;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

void stop_service(svc_state::ServiceState& state, platform::ServiceHost& host, std::uint32_t value) {
  if (value == kShutdownValue) {
    // A non-strict kill switch must not come back after the reboot; a strict one must.
    auto ks = state.kill_switch.lock();
    if (ks->enabled && !ks->strict) svc_control::save_kill_switch(state, std::nullopt);
    // From here a shutdown ends like a plain stop. Without this, stopped() would report 0xFFFFFFFF
    // as a service-specific failure.
    value = kStopValue;
  }
  platform::ServiceStatusReport pending;
  pending.state = platform::kServiceStopPending;
  pending.wait_hint = static_cast<std::uint32_t>(kStopPendingHint.count());
  if (!host.set_status(pending)) return;

  state.stopping.store(true);
  {
    std::optional<svc_state::RunningEngine> engine;
    {
      // The engine is moved out under the lock and stopped after the lock is released, so others
      // waiting for the slot are not held up by the stop. They find the slot empty.
      auto slot = state.engine.lock();
      engine = std::exchange(slot->engine, std::nullopt);
    }
    if (engine) svc_control::stop_engine(std::move(*engine));
  }
  svc_state::clear_dns_trace(state);
  {
    // Closing the dynamic session makes the filtering engine drop every kill-switch filter;
    // killswitch.json stays, so the next start puts the kill switch back.
    auto ks = state.kill_switch.lock();
    // Closed and reset under one lock, so nobody who takes the lock later finds a session that is
    // already closed.
    if (ks->session) svc_state::close_wfp_session(*state.firewall, *ks->session);
    ks->session.reset();
  }
  (void)host.set_status(stopped(value));
}

void service_main(platform::ServiceHost& host, const HostParts& parts) {
  const auto control = std::make_shared<svc_base::Channel<std::uint32_t>>();
  const auto logoff = std::make_shared<svc_base::Channel<std::uint32_t>>();
  const HandlerContext context{control, logoff};
  // The lambda holds its own copy of the context, so both channels live as long as the host keeps
  // the handler.
  if (!host.register_handler(service_info::kServiceName, [context](std::uint32_t c, std::uint32_t e, std::uint32_t s) {
        return control_handler(c, e, s, context);
      }))
    return;

  // Start checks; a failure leaves only the exit code 2 behind.
  auto paths = parts.checks->service_paths();
  // Stays empty when any of the three checks fails, so one test below covers them all. A set SID
  // also proves that `paths` holds a value.
  std::optional<std::string> sid;
  if (paths && parts.checks->require_program_files(paths->install_dir)) {
    if (auto read = parts.checks->read_allowed_sid()) sid = std::move(*read);
  }
  if (!sid) {
    (void)host.set_status(stopped(kStartCheckFailed));
    return;
  }

  platform::ServiceStatusReport running;
  running.state = platform::kServiceRunning;
  running.controls_accepted = kRunningControls;
  if (!host.set_status(running)) return;

  // The order matters: the saved kill switch is tried before the pipe server starts, so no client
  // of the pipe is served ahead of that first attempt.
  auto state = parts.starts->make_state(*paths);
  parts.starts->restore_kill_switch(state);
  parts.starts->start_watchers(state);
  parts.starts->start_session_logoff(state, logoff);
  parts.starts->start_pipe_server(state, *sid, control);

  // A channel closed without a value counts as a stop.
  const std::uint32_t value = control->receive().value_or(kStopValue);
  stop_service(*state, host, value);
}

}  // namespace svc_server
