#pragma once
// The tray facility on Ayatana AppIndicator with a GTK menu, on GTK's main thread. The
// indicator protocol has neither tooltips nor clicks on the icon itself: the tooltip text goes
// into the indicator's title (which hosts show as its name) and stays readable through
// tooltip(); icon events reach the handler only through deliver_icon_event. Hosts open the menu
// on any click, so `menu_on_left_click` cannot be honoured. The protocol takes pictures as icon
// files, so each picture is written once as a PNG into a private folder of ours.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/shell/tray.hpp"

namespace platform::gtk {

// True when a tray host (a StatusNotifierWatcher) is on the session bus. Without one the indicator
// library falls back to an old-style status icon whose code crashes inside its own callbacks.
bool tray_host_available();

class GtkTray : public platform::Tray {
 public:
  // `picture_folder` is made (mode 0700) when the icon is created; it must be the user's own.
  explicit GtkTray(std::filesystem::path picture_folder);
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  std::expected<std::uint64_t, ShellError> create(TrayIconSpec spec) override;
  std::expected<std::uint64_t, ShellError> set_menu(const TrayMenu& menu) override;
  std::expected<void, ShellError> set_item_text(const TrayItemRef& item, std::string_view text) override;
  std::expected<void, ShellError> set_tooltip(std::string_view text) override;
  std::expected<void, ShellError> set_picture(const TrayPicture& picture) override;
  std::string tooltip() const override;
  // Asks the session bus (tray_host_available), so a host that went away counts at once.
  bool hosted() const override;

  // Hands an icon event to the handler, as a host with icon clicks would.
  void deliver_icon_event(const TrayIconEvent& event) const;

  // Test hooks.
  // The attached GTK menu read back from its widgets: "-" for a separator, else
  // "label", with "|x" for an active check item, "|check" for an inactive one and "|disabled"
  // for an insensitive item; a submenu's items follow it indented by two spaces.
  std::vector<std::string> menu_widgets() const;
  // Activates the widget of item `id` as a click would; false when there is none.
  bool activate(std::string_view id);
  // The icon file the indicator shows now; empty before the icon exists.
  std::filesystem::path picture_file() const;

  struct Item;

 private:
  std::expected<std::string, ShellError> write_picture(const TrayPicture& picture);
  std::expected<void*, ShellError> build_menu(const TrayMenu& menu, std::map<std::string, void*>& widgets);

  std::filesystem::path folder_;
  TrayHandlers handlers_;
  void* indicator_ = nullptr;  // AppIndicator*
  void* menu_ = nullptr;       // GtkMenu*, the attached one
  std::uint64_t menu_number_ = 0;
  std::map<std::string, void*> items_;  // id → GtkMenuItem* of the attached menu
  std::string picture_name_;
};

}  // namespace platform::gtk
