/*
 * Disconnects through the engine control and reports a disconnected event only if the connection
 * was up or coming up beforehand.
 */
#include "desktop/engine/disconnect_notice.hpp"

#include "desktop/model/engine_control.hpp"
#include "desktop/state/app_state.hpp"

namespace engine {

runtime::Task<void> disconnect_with_notice(state::AppState& state, engine_control::Control& engine) {
  // Taken before the stop, which may change the status the decision rests on.
  const connection_status::ConnectionState before = connection_status_snapshot(*state.runtime).status;
  const bool was_up = before == connection_status::ConnectionState::connecting ||
                      before == connection_status::ConnectionState::connected;
  auto stop = engine.stop_connection();
  co_await std::move(stop);
  if (was_up) engine.notify_connection_event(engine_control::ConnectionEvent::disconnected, {});
}

}  // namespace engine
