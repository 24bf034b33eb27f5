#include "desktop/state/status_events.hpp"

#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/tray_control.hpp"

namespace state {

connection_status::ConnectionStatus status_snapshot(const AppState& state) {
  return connection_status_snapshot(*state.runtime);
}

void update_status(AppState& state, const std::function<void(connection_status::ConnectionStatus&)>& change,
                   const lib::AppHandleCell& cell) {
  connection_status::ConnectionStatus copy;
  {
    auto held = state.runtime->connection_status.write();
    if (held.poisoned()) return;
    if (change) change(*held);
    held->killSwitch = state.kill_switch_active.load();
    copy = *held;
  }
  emit_connection_status(copy, cell);
  post_status_to_tray(copy, cell);
}

void emit_connection_status(const connection_status::ConnectionStatus& status, const lib::AppHandleCell& cell) {
  (void)cell.emit(events::kConnection, serialize_connection_status(status));
}

void post_status_to_tray(const connection_status::ConnectionStatus& status, const lib::AppHandleCell& cell) {
  const auto handle = cell.get();
  if (!handle) return;
  // By address: the work runs from this handle's own queue, so the handle is there when it runs,
  // and queued work must not keep the handle. (A weak hold would not do: set-up stores the
  // framework's handle without ownership, and such a pointer never locks.)
  (void)handle->run_on_main_thread([app = handle.get(), copy = status] {
    if (const auto tray = state::try_tray_control(*app)) tray->show_status(*app, copy);
  });
}

void publish_connect_stage(AppState& state, connection_status::ConnectStage stage, const lib::AppHandleCell& cell) {
  if (status_snapshot(state).status != connection_status::ConnectionState::connecting) return;
  update_status(state, [stage](connection_status::ConnectionStatus& s) { s.stage = stage; }, cell);
}

std::optional<PingStamp> last_ping_stamp(AppState& state) {
  const auto held = state.last_ping.lock();
  if (held.poisoned()) return std::nullopt;
  return *held;
}

}  // namespace state
