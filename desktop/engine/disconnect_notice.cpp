#include "desktop/engine/disconnect_notice.hpp"

#include "desktop/model/engine_control.hpp"
#include "desktop/state/app_state.hpp"

namespace state {

runtime::Task<void> disconnect_with_notice(AppState& state, engine::Control& engine) {
  const ConnectionState before = connection_status_snapshot(*state.runtime).status;
  const bool was_up = before == ConnectionState::connecting || before == ConnectionState::connected;
  auto stop = engine.stop_connection();
  co_await std::move(stop);
  if (was_up) engine.notify_connection_event(engine::ConnectionEvent::disconnected, {});
}

}  // namespace state
