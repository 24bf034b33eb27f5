#pragma once
// The toolkit as one loadable piece. GTK, WebKitGTK, the indicator and libnotify live in a module
// of their own (q58-toolkit.so beside the program), opened only once a start is known to need a
// window: the one-shot modes (the proxy guard, the clean-up) and a start handed over to the
// running instance never map those libraries, which cost tens of megabytes and most of a second.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/main_loop.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/shell/clipboard.hpp"
#include "platform/shell/dialogs.hpp"
#include "platform/shell/notifier.hpp"
#include "platform/shell/tray.hpp"

namespace platform::gtk {

// The module's file name; the program looks for it in its own folder.
inline constexpr std::string_view kToolkitModule = "q58-toolkit.so";
// The function the module exports, of type OpenToolkit.
inline constexpr std::string_view kToolkitEntry = "q58_open_toolkit";

struct ToolkitPaths {
  // The views' storage; empty keeps it in memory only.
  std::filesystem::path webview_data;
  // Where the tray's pictures go (a private folder of the user's); empty: no tray.
  std::filesystem::path tray_pictures;
};

// What the module makes. Without a display only the notifier is there (notices need no window);
// the tray only with a tray host on the session bus.
struct Toolkit {
  std::shared_ptr<platform::MainLoop> main_loop;
  std::shared_ptr<GtkWindowHost> windows;
  std::shared_ptr<platform::Tray> tray;
  std::shared_ptr<platform::Dialogs> dialogs;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Notifier> notifier;
};

// The module's entry: fills `out`. C linkage so that the loader finds it by name; both sides are
// built together from this header.
using OpenToolkit = void(const ToolkitPaths& paths, Toolkit& out);

// Opens the module at `module` and makes the toolkit; the error names what failed (the file and
// the loader's text, or the entry). The module stays loaded until the process ends.
std::expected<Toolkit, std::string> load_toolkit(const std::filesystem::path& module, const ToolkitPaths& paths);

// Whether the session names a display the toolkit would open (DISPLAY or WAYLAND_DISPLAY not
// empty), told without the toolkit: a start whose module does not load still knows whether a
// window was expected of it.
bool session_names_display();

}  // namespace platform::gtk
