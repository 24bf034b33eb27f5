#pragma once
// The refresh of a retry's rules and DNS servers through the connect flow's own steps: the run
// reaches it through its env, since the flow hands its requests to the run.
#include <memory>

#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/connect_run.hpp"

namespace engine {

// The retry's last refresh: the rules the engine databases lack dropped, the DNS servers settled
// again, both with `checks` (the geodata index on `runtime`'s pool, the DNS switch event through
// `cell`).
std::shared_ptr<RetryRefresh> flow_retry_refresh(runtime::Runtime* runtime, const lib::AppHandleCell& cell,
                                                 std::shared_ptr<engine::RequestChecks> checks);

}  // namespace engine
