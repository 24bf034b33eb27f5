#include "desktop/window/window_services.hpp"

#include "desktop/state/lib.hpp"

namespace lib {

std::shared_ptr<WindowServices> window_services(const AppHandle& app) { return app.managed<WindowServices>(); }

}  // namespace lib
