#include "desktop/window/main_window_control.hpp"

#include "desktop/window/deep_link.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_services.hpp"

namespace lib {

void MainWindowControl::show_main_window_async(AppHandle& app) { lib::show_main_window_async(app); }

void MainWindowControl::hide_main_window_async(AppHandle& app) {
  const auto services = window_services(app);
  if (!services || !services->windows) return;
  (void)app.run_on_main_thread([services] {
    if (const auto main = services->windows->find(kMainWindowLabel)) (void)main->hide();
  });
}

void MainWindowControl::apply_webview_visibility(AppHandle& app) {
  const auto services = window_services(app);
  if (!services || !services->windows) return;
  if (const auto window = services->windows->find(kMainWindowLabel)) lib::apply_webview_visibility(app, *window);
}

std::optional<std::string> MainWindowControl::take_pending_import(AppHandle& app) {
  return lib::take_pending_import(app);
}

}  // namespace lib
