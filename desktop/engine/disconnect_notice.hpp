#pragma once
// The disconnect a person asked for: the connection stops, and when one was up or coming up the
// "disconnected" notice follows.
#include "desktop/runtime/runtime.hpp"

namespace engine_control {
class Control;
}  // namespace engine_control

namespace state {
struct AppState;
}  // namespace state

namespace engine {

// The status read and the stop are not one step: a connection that starts in between is stopped
// without a notice.
runtime::Task<void> disconnect_with_notice(state::AppState& state, engine_control::Control& engine);

}  // namespace engine
