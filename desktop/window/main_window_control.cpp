/*
 * Forwards requests from the code below the window to the window's free functions, and does
 * nothing when the main window it looks up by label is absent.
 */
#include "desktop/window/main_window_control.hpp"

#include "desktop/window/deep_link.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_services.hpp"

namespace window {

// The window:: prefix is needed: unqualified, the name would find this method and recurse.
void MainWindowControl::show_main_window_async(lib::AppHandle& app) { window::show_main_window_async(app); }

void MainWindowControl::hide_main_window_async(lib::AppHandle& app) {
  const auto services = window_services(app);
  if (!services || !services->windows) return;
  (void)app.run_on_main_thread([services] {
    // Looked up when the task runs, since the window may have been re-created after posting.
    if (const auto main = services->windows->find(kMainWindowLabel)) (void)main->hide();
  });
}

void MainWindowControl::apply_webview_visibility(lib::AppHandle& app) {
  const auto services = window_services(app);
  if (!services || !services->windows) return;
  if (const auto window = services->windows->find(kMainWindowLabel)) window::apply_webview_visibility(app, *window);
}

std::optional<std::string> MainWindowControl::take_pending_import(lib::AppHandle& app) {
  return window::take_pending_import(app);
}

}  // namespace window
