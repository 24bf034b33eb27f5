#pragma once
// What the rest of the program asks of the tray: a menu rebuild, its managed state and a status
// refresh. The icon and menu themselves belong to the window shell.
#include <memory>
#include <optional>
#include <string>

#include "core/base/guarded.hpp"
#include "desktop/lib.hpp"
#include "desktop/state.hpp"

namespace tray {

// What the tray shows for a connection status: the state and the language it was rendered in.
struct TrayView {
  state::ConnectionState status = state::ConnectionState::disconnected;
  std::string language;
  bool language_changed = false;
  bool operator==(const TrayView&) const = default;
};

// The tray's managed state.
struct TrayState {
  // The interface language the tray renders its texts in.
  guarded::Guarded<std::string> language;
  // What the last status refresh rendered; none before the first.
  guarded::Guarded<std::optional<TrayView>> shown;
};

// Posts a rebuild of the tray menu to the main thread through the handle in `cell`. Does nothing
// while the cell is empty; a failure to post is ignored.
void request_tray_refresh(const lib::AppHandleCell& cell = lib::app_handle());

// The tray's managed state; none before the tray exists.
std::shared_ptr<TrayState> try_tray_state(const lib::AppHandle& handle);

// Renders the connect item, tooltip and icon for `status` in the tray's current language;
// `language_changed` is true when the language has just changed. Nothing without a tray.
void update_tray_status(lib::AppHandle& handle, const state::ConnectionStatus& status, bool language_changed);

}  // namespace tray
