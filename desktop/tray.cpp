#include "desktop/tray.hpp"

namespace tray {

void request_tray_refresh(const lib::AppHandleCell& cell) {
  auto handle = cell.get();
  if (!handle) return;
  (void)handle->run_on_main_thread([handle] { handle->rebuild_tray_menu(); });
}

std::shared_ptr<TrayState> try_tray_state(const lib::AppHandle& handle) { return handle.tray_state(); }

void update_tray_status(lib::AppHandle& handle, const state::ConnectionStatus& status, bool language_changed) {
  auto tray = try_tray_state(handle);
  if (!tray) return;
  // A poisoned language text is still the best text there is.
  std::string language = *tray->language.lock();
  *tray->shown.lock() = TrayView{status.status, std::move(language), language_changed};
}

}  // namespace tray
