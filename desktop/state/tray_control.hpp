#pragma once
// The tray as the code below the window reaches it: asked to rebuild its menu when the settings,
// the locations or the pings changed, to show a published status, and to speak another language.
// The tray implements it and registers it with the handle when its icon is put up; before that,
// and in a program without a tray, every request does nothing.
#include <memory>
#include <string>

#include "desktop/model/connection_status.hpp"
#include "desktop/state/lib.hpp"

namespace state {

class TrayControl {
 public:
  virtual ~TrayControl() = default;
  // Main thread: the menu rebuilt from the current settings, pings and locations.
  virtual void rebuild_menu(lib::AppHandle& app) = 0;
  // Main thread: the tooltip, the toggle item's text and the picture for `status`.
  virtual void show_status(lib::AppHandle& app, const connection_status::ConnectionStatus& status) = 0;
  // Main thread: the language of what the tray shows from the next status or rebuild on.
  virtual void set_language(std::string language) = 0;
  // Main thread: whether a tray host shows the icon now, so that the user can reach the window
  // through it.
  virtual bool icon_shown() const = 0;
};

// The tray registered with the handle; none before the tray exists.
std::shared_ptr<TrayControl> try_tray_control(const lib::AppHandle& app);

// Posts a rebuild of the tray menu to the main thread through the handle in `cell`. Does nothing
// while the cell is empty; a failure to post is ignored.
void request_tray_refresh(const lib::AppHandleCell& cell);

}  // namespace state
