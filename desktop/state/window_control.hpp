#pragma once
// The program's window as the code below it reaches it: shown again when an update could not be
// installed, hidden before the program exits for one, its view told that the interface became
// ready, and the import link a deep link parked for the interface. The window implements it and
// registers it with the handle when it is attached; before that every request does nothing.
#include <memory>
#include <optional>
#include <string>

#include "desktop/state/lib.hpp"

namespace state {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Any thread: posts showing window "main" (unminimised, shown, focused) to the main thread. The
  // handle lives as long as the program.
  virtual void show_main_window_async(lib::AppHandle& app) = 0;
  // Any thread: posts hiding window "main" to the main thread; nothing without a window host.
  virtual void hide_main_window_async(lib::AppHandle& app) = 0;
  // Any thread: window "main"'s view visible at normal memory, or idle at low memory while the
  // window is hidden after the interface reported ready (applied on the main thread).
  virtual void apply_webview_visibility(lib::AppHandle& app) = 0;
  // The parked import link, emptied; none when there is none (or its lock is poisoned).
  virtual std::optional<std::string> take_pending_import(lib::AppHandle& app) = 0;
};

// The window registered with the handle; none before it is attached.
std::shared_ptr<WindowControl> try_window_control(const lib::AppHandle& app);

}  // namespace state
