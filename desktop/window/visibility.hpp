#pragma once
// The window-visible flag: true exactly while window "main" is shown and not minimised. Every
// change is told to the interface; while hidden after the interface was ready, the browser view
// idles at low memory, and on reappearance the traffic figures and pings that went unsent are
// sent again. Also showing the window on request.
#include <string_view>

#include "desktop/state/lib.hpp"
#include "platform/shell/window.hpp"

namespace window {

// The label of the program's one window.
inline constexpr std::string_view kMainWindowLabel = "main";

// Stores the flag; on a change tells the interface and the browser view, and on reappearance
// re-sends traffic (while connected) and pings (while some are in flight). Nothing before set-up.
void set_window_visible(lib::AppHandle& app, platform::Window& window, bool visible);
// Posts to the main thread: the view is visible and at normal memory unless the window is hidden
// after the interface reported ready.
void apply_webview_visibility(lib::AppHandle& app, platform::Window& window);

// Posts show_main_window to the main thread; a posting error is ignored. The handle lives as long
// as the program.
void show_main_window_async(lib::AppHandle& app);
// Main thread: flag true, then unminimise, show and focus window "main" (errors ignored).
void show_main_window(lib::AppHandle& app);

}  // namespace window
