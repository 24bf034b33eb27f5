#pragma once
// Publishing the connection status: every change goes through update_status, which copies the
// kill-switch flag into the record and, after releasing the lock, sends the whole record to the
// interface ("connection") and to the tray (on the main thread).
#include <functional>
#include <optional>

#include "desktop/model/connection_status.hpp"
#include "desktop/state/lib.hpp"

namespace state {

struct AppState;
struct PingStamp;

// A copy of the record; the default record when its lock is poisoned.
connection_status::ConnectionStatus status_snapshot(const AppState& state);
// Applies `change` under the write lock, sets killSwitch from kill_switch_active, then emits and
// posts the copy. A poisoned lock: nothing changes, nothing is published.
void update_status(AppState& state, const std::function<void(connection_status::ConnectionStatus&)>& change,
                   const lib::AppHandleCell& cell);
// "connection" with the record; nothing before the handle exists, failures ignored.
void emit_connection_status(const connection_status::ConnectionStatus& status, const lib::AppHandleCell& cell);
// A main-thread task that refreshes the tray from its own copy; nothing before the handle exists.
void post_status_to_tray(const connection_status::ConnectionStatus& status, const lib::AppHandleCell& cell);
// Sets the stage while connecting; in any other state nothing changes and nothing is published.
void publish_connect_stage(AppState& state, connection_status::ConnectStage stage, const lib::AppHandleCell& cell);
// When the last ping round ended; none before the first or when its lock is poisoned.
std::optional<PingStamp> last_ping_stamp(AppState& state);

}  // namespace state
