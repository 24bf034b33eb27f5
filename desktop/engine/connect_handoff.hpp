#pragma once
// The connect flow's hand-off to the connect run, and the refresh of a retry's rules and DNS
// servers through the flow's own steps.
#include <functional>
#include <memory>

#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/connect_run.hpp"

namespace engine {

// What the flow's env carries as its connect run.
state::ConnectRun connect_run_handoff(std::shared_ptr<const RunEnv> env);

// The retry's last refresh: the rules the engine databases lack dropped, the DNS servers settled
// again, both with the flow env `make_env` makes at that moment.
RunEnv::RequestStep flow_retry_step(std::function<state::ConnectFlowEnv()> make_env);

}  // namespace engine
