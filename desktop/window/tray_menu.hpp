#pragma once
// The tray icon: its tooltip tells the connection state, the location and the speeds; its picture
// tells connected or not; its menu connects or disconnects, picks a location (automatic, a
// favourite, one of the five fastest), opens the window or quits. Texts in Russian or English.
// Everything that touches the icon runs on the main thread; other threads post to it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/model/node.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/lib.hpp"
#include "desktop/state/tray_control.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/shell/tray.hpp"

namespace window {

// Location id to the delay of its last ping in milliseconds; none when it failed.
using PingMap = std::map<std::string, std::optional<std::uint32_t>>;

// Bytes per second, as the traffic poller last measured them.
struct Rates {
  std::uint64_t down = 0;
  std::uint64_t up = 0;
  bool operator==(const Rates&) const = default;
};

// The tray's managed state, registered once when the icon is created, both as itself and as what
// the code below the window asks of the tray. Each lock is held only for its own field, never two
// at a time.
struct TrayState final : state::TrayControl {
  std::shared_ptr<platform::Tray> icon;
  // The toggle item of the menu attached to the icon.
  guarded::Guarded<std::optional<platform::TrayItemRef>> toggle_item;
  // The stored language setting; changed only by save_settings.
  guarded::Guarded<std::string> language;
  // The view's language (see view_language), which decides for a setting other than ru and en.
  // Taken when the icon is created; read only on the main thread.
  std::string view_language;
  // Written by the traffic poller's closure, cleared by a status that is not "connected".
  guarded::Guarded<std::optional<Rates>> rates;

  // As rebuild_tray_menu and update_tray_status (in full) do, on this tray.
  void rebuild_menu(lib::AppHandle& app) override;
  void show_status(lib::AppHandle& app, const connection_status::ConnectionStatus& status) override;
  // A poisoned language lock keeps the old language.
  void set_language(std::string language) override;
  bool icon_shown() const override { return icon && icon->hosted(); }
};

// The neighbour the menu's location choice calls, registered with the handle by whoever wires the
// program; without one the menu chooses nothing.
class TrayServices {
 public:
  virtual ~TrayServices() = default;
  // Stores the location choice (none: automatic), publishes the settings and asks for a tray
  // rebuild; it decides itself what happens to a running connection.
  virtual boost::asio::awaitable<std::expected<void, command_error::CommandError>> select_location(
      std::optional<std::string> location_id) = 0;
};

// One location line of the menu.
struct TrayLocationEntry {
  std::string id;
  std::string label;
  bool favorite = false;
  bool operator==(const TrayLocationEntry&) const = default;
};

inline constexpr std::string_view kProductName = "Q58 VPN";
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::size_t kTooltipUnits = 120;  // UTF-16 code units
inline constexpr std::size_t kFastestShown = 5;

// The language the interface speaks for the stored `setting`: "ru" and "en" as they are; any other
// value (the default empty one included) follows the view's language: Russian when it begins with
// ru, uk, be or kk as a whole word, else English.
std::string_view shown_language(std::string_view setting, std::string_view view_language);

// The language WebKit gives the view from a character-type locale name: "ru_RU.UTF-8" reads
// "ru-RU"; no locale, C and POSIX read "en-US".
std::string view_language_of(const char* locale);
// The same of this process's locale, which the toolkit set from the session as the view's was.
std::string view_language();

// The text of `key`: English exactly when `language` is "en", else Russian; "{app}" reads as the
// product name. An unknown key gives the product name.
std::string tray_texts(std::string_view language, std::string_view key);

// Connecting or connected, or an error while the kill switch holds the traffic.
bool connection_active(const connection_status::ConnectionStatus& status);

// "3.4 MB/s", "512 KB/s", "0.0 KB/s" (one decimal below 10); Russian units unless `english`.
std::string format_rate(std::uint64_t bytes_per_second, bool english);

// The location's name, followed by " — 42 ms" when the ping map holds a delay for it.
std::string location_label(std::string_view language, const PingMap& pings, const Node& location);

// The favourites in their stored order (ids without a location skipped), then the at most five
// fastest pinged other locations, equal delays in list order.
std::vector<TrayLocationEntry> location_entries(std::string_view language, std::span<const std::string> favorites,
                                                const PingMap& pings, std::span<const Node> locations);

// The menu model: toggle, the locations submenu (automatic, favourites, fastest), a separator,
// show, quit. `selected` none means automatic choice.
platform::TrayMenu tray_menu(std::string_view language, bool active, const std::optional<std::string>& selected,
                             std::span<const TrayLocationEntry> entries);

// The same over the application state's settings, pings and locations (none before set-up, none
// while the location list's lock is poisoned). The toggle item is the item with id "toggle".
platform::TrayMenu build_tray_menu(lib::AppHandle& app, std::string_view language, bool active);

// The tooltip for `status`: a first line by state, then the location's name and the speeds while
// connected, cut to whole characters within 120 UTF-16 units. `location_name` comes from the
// status's nodeId.
std::string tooltip_text(std::string_view language, const connection_status::ConnectionStatus& status,
                         const std::optional<std::string>& location_name, const std::optional<Rates>& rates);

// The first `units` UTF-16 code units' worth of whole characters of `text`.
std::string_view cut_to_utf16_units(std::string_view text, std::size_t units);

// 64 × 64 pictures of the program's mark: connected (with its badge), or idle.
platform::TrayPicture tray_picture(bool connected);

// Set-up's tray step: builds the menu in `language` as disconnected, puts up the icon with the
// idle picture and the product name as tooltip, and registers the tray's state. A refusal of the
// facility ends set-up with its text.
std::expected<void, platform::SysError> build_tray(lib::AppHandle& app, const std::string& language,
                                                   std::shared_ptr<platform::Tray> icon);

// Main thread: the menu rebuilt from the current settings, pings and locations in the tray's
// language; the tooltip and picture stay. On a refusal the previous menu stays.
void rebuild_tray_menu(lib::AppHandle& app);

// The tray's managed state; none before the tray exists.
std::shared_ptr<TrayState> try_tray_state(const lib::AppHandle& handle);

// Main thread: the tooltip for `status` in the tray's language; when `full` (every status
// publication and language change) also the toggle item's text and the picture. A status other
// than "connected" forgets the rates. Nothing without a tray.
void update_tray_status(lib::AppHandle& app, const connection_status::ConnectionStatus& status, bool full);

// The icon's handlers, on the main thread.
void on_tray_menu_event(lib::AppHandle& app, std::string_view id);
void on_tray_icon_event(lib::AppHandle& app, const platform::TrayIconEvent& event);

// The menu's tasks. They report nothing: the outcome reaches the interface, the tray and the
// notices through the status events. The handle lives as long as the program.
boost::asio::awaitable<void> toggle_connection_task(lib::AppHandle& app);
boost::asio::awaitable<void> select_location_task(lib::AppHandle& app, std::optional<std::string> location_id);

}  // namespace window
