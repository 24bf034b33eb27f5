/*
 * Looks up the window services by type in the application handle.
 */
#include "desktop/window/window_services.hpp"

#include "desktop/state/lib.hpp"

namespace window {

std::shared_ptr<WindowServices> window_services(const lib::AppHandle& app) { return app.managed<WindowServices>(); }

}  // namespace window
