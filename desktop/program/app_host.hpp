#pragma once
// The process-wide cell that holds the application state once set-up has built it.
#include <functional>
#include <memory>

#include "desktop/state/app_state.hpp"

namespace host {

// Builds the state with `init` the first time it is called; later calls do nothing.
void init_app_state(const std::function<std::shared_ptr<state::AppState>()>& init);

// The state. Calling it before set-up is a programming error: the program stops with
// "app state is not initialised".
std::shared_ptr<state::AppState> app_state();

}  // namespace host
