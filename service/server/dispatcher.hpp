#pragma once
// The one place where a parsed pipe request becomes an action of the service. Each request is a
// row of one handler table; every row answers exactly one JSON object, failures included.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/pipe/protocol.hpp"
#include "service/state/service_state.hpp"

namespace svc_server {

// The build's one version (the project's in CMakeLists.txt), which the desktop program of the same
// build expects in the hello answer.
inline constexpr std::string_view kServiceVersion = Q58_VERSION;
inline constexpr std::string_view kFeatures[] = {"local_auth", "mihomo", "strict_kill_switch", "games", "tcp_tuning",
                                                 "repair",     "lan_vpn"};

// Carries the request out for `connection_id` and returns its answer: the success object of the
// request or protocol::error_response's failure object. Never fails.
json::Value dispatch_request(svc_state::ServiceState& state, std::uint64_t connection_id,
                             const protocol::Request& request);

// Called with the engine lock held (`engine` is the locked state): takes the running engine out
// and, when there was one, logs `reason` (unless empty) and stops it. True when there was one.
// Touches neither the owner, the DNS trace nor the kill switch.
bool stop_running_engine(svc_state::ServiceState& state, svc_state::EngineState& engine, std::string_view reason);

}  // namespace svc_server
