/*
 * Finds the window's control object in the application handle by its type.
 */
#include "desktop/state/window_control.hpp"

namespace state {

std::shared_ptr<WindowControl> try_window_control(const lib::AppHandle& app) { return app.managed<WindowControl>(); }

}  // namespace state
