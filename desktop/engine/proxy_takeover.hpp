#pragma once
// The start step that points the system proxy at the engine: the previous settings into the owner
// marker, the RunOnce clean-up, the switch, then the guard (desktop/engine/system_proxy.hpp).
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/engine/engine_session.hpp"
#include "desktop/model/command_error.hpp"

namespace engine {

// The takeover step of a start in `system_proxy` mode. A refused switch ends the session
// (restore_after_stop) and fails with "sysproxy_failed" and the system's text; so does a marker
// that cannot be written (the proxy then stays untouched).
boost::asio::awaitable<std::expected<std::shared_ptr<EngineSession>, command_error::CommandError>>
take_over_system_proxy(std::shared_ptr<EngineSession> session, std::uint16_t http_port);

}  // namespace engine
