#include "desktop/state/tray_control.hpp"

namespace state {

std::shared_ptr<TrayControl> try_tray_control(const lib::AppHandle& app) { return app.managed<TrayControl>(); }

void request_tray_refresh(const lib::AppHandleCell& cell) {
  auto handle = cell.get();
  if (!handle) return;
  // The tray is looked up when the work runs: it may be put up meanwhile.
  (void)handle->run_on_main_thread([handle] {
    if (const auto tray = try_tray_control(*handle)) tray->rebuild_menu(*handle);
  });
}

}  // namespace state
