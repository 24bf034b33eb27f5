#include "desktop/state/window_control.hpp"

namespace lib {

std::shared_ptr<WindowControl> try_window_control(const AppHandle& app) { return app.managed<WindowControl>(); }

}  // namespace lib
