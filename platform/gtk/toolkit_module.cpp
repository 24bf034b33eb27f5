// The toolkit module's entry (see toolkit.hpp).
#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/gtk_loop.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/gtk/libnotify_notifier.hpp"
#include "platform/gtk/toolkit.hpp"

extern "C" __attribute__((visibility("default"))) void q58_open_toolkit(const platform::gtk::ToolkitPaths& paths,
                                                                        platform::gtk::Toolkit& out) {
  using namespace platform::gtk;
  out.notifier = std::make_shared<LibnotifyNotifier>();
  if (!gtk_available()) return;
  out.main_loop = std::make_shared<GtkMainLoop>();
  out.windows = make_gtk_window_host(paths.webview_data);
  out.dialogs = std::make_shared<GtkDialogs>();
  out.clipboard = std::make_shared<GtkClipboard>();
  if (!paths.tray_pictures.empty() && tray_host_available()) out.tray = std::make_shared<GtkTray>(paths.tray_pictures);
}

// Checked here so that a change of the declared type fails the module's build, not a start.
static_assert(std::is_same_v<decltype(q58_open_toolkit), platform::gtk::OpenToolkit>);
