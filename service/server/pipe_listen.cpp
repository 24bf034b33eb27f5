// The pipe server's entry points with the service's own dispatcher.
#include <iostream>

#include "service/server/dispatcher.hpp"
#include "service/server/pipe_service.hpp"
#include "service/state/log_ring.hpp"

namespace svc_server {

// The dispatcher's name converts to a DispatchFn, which picks the three-argument overload, so this
// does not call itself.
std::string accept_loop(const std::shared_ptr<svc_state::ServiceState>& state, std::string_view sid) {
  return accept_loop(state, sid, dispatch_request);
}

void pipe_server_thread(std::shared_ptr<svc_state::ServiceState> state, std::string sid,
                        std::shared_ptr<svc_base::Channel<std::uint32_t>> control) {
  // Holds this thread for as long as the pipe is served.
  const std::string error = accept_loop(state, sid);
  svc_state::log_line(*state, "pipe server failed: " + error);
  // Sent after the log line, so the reason is already logged when the receiver of the code acts on
  // it.
  control->send(kPipeServerFailedCode);
}

std::string console_listen(const std::optional<std::string>& sid, const platform::MachineOptions& machine,
                           const platform::Registry& registry, const MakeServiceState& make_state) {
  return console_listen(sid, machine, registry, dispatch_request, std::cout, std::cerr, make_state);
}

}  // namespace svc_server
