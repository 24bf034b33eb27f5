/*
 * Supplies the application handle's defaults for a shell without a main thread or tray, and the
 * process-wide slot that keeps the first handle it is given.
 */
#include "desktop/lib.hpp"

namespace lib {

std::expected<void, std::string> AppHandle::run_on_main_thread(std::function<void()>) {
  return std::unexpected(std::string("no main thread"));
}

std::shared_ptr<tray::TrayState> AppHandle::tray_state() const { return nullptr; }

void AppHandle::rebuild_tray_menu() {}

bool AppHandleCell::set(std::shared_ptr<AppHandle> handle) {
  std::lock_guard lock(mutex_);
  if (handle_) return false;
  handle_ = std::move(handle);
  return true;
}

std::shared_ptr<AppHandle> AppHandleCell::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

std::expected<void, std::string> AppHandleCell::emit(std::string_view event, std::string_view payload_json) const {
  // Works on its own shared copy, so the mutex is free while the handle emits; an empty slot
  // counts as success.
  const auto handle = get();
  if (!handle) return {};
  return handle->emit(event, payload_json);
}

AppHandleCell& app_handle() {
  static AppHandleCell cell;
  return cell;
}

std::shared_ptr<state::AppState> try_app_state(const AppHandle& handle) { return handle.managed(); }

}  // namespace lib
