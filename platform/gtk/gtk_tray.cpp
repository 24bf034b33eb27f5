/*
 * Shows a tray icon with a menu through an AppIndicator, which takes its picture as a named file
 * in a folder and its menu as GTK widgets. create writes the picture, builds the menu and then
 * makes the indicator; the setters fail until that has succeeded. Each attached menu gets a new
 * number, and items_ maps the ids of the current menu to its widgets, so menu_, items_ and
 * menu_number_ must change together. Clicks pass through on_activate to the handlers given to
 * create, which stay in place when the menu is replaced.
 */
#include "platform/gtk/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "platform/ipc/single_instance.hpp"

namespace platform::gtk {

// What an item's "activate" handler needs; freed with the widget.
struct GtkTray::Item {
  // Points at the tray's own handlers_ member, so an item never holds a copy that could go stale.
  const TrayHandlers* handlers;
  std::string id;
  bool is_check;
  bool checked;  // the model's mark, which a click must not change
  // The id of the signal connection, which on_activate needs to block itself while it restores the
  // mark.
  gulong handler = 0;
};

namespace {

AppIndicator* as_indicator(void* p) { return static_cast<AppIndicator*>(p); }

void on_activate(GtkMenuItem* widget, gpointer data) {
  auto* item = static_cast<GtkTray::Item*>(data);
  // A click toggles a check item on its own; the mark stays what the model says until the
  // program attaches a new menu.
  if (item->is_check) {
    // Setting the mark emits "activate" again when the state changes. Without the block, a click
    // on a checked item would enter this handler a second time and report the click twice.
    g_signal_handler_block(widget, item->handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked);
    g_signal_handler_unblock(widget, item->handler);
  }
  if (!item->handlers->on_menu) return;
  const std::string id = item->id;  // the handler may replace the menu, and this item with it
  try {
    item->handlers->on_menu(id);
  } catch (...) {
    // No exception may unwind through GTK's C frames; the terminate handler writes the crash line.
    std::terminate();
  }
}

void free_item(gpointer data, GClosure*) { delete static_cast<GtkTray::Item*>(data); }

// Destroying the menu takes its items down, and their closures free the Item records. The unref
// then gives up the reference taken in build_menu.
void release_menu(void* menu) {
  if (!menu) return;
  gtk_widget_destroy(GTK_WIDGET(menu));
  g_object_unref(menu);
}

void describe(GtkMenuShell* menu, const std::string& indent, std::vector<std::string>& out) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* at = children; at; at = at->next) {
    GtkWidget* widget = GTK_WIDGET(at->data);
    // Separators are menu items too, so they must be recognised before a label is read.
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      out.push_back(indent + "-");
      continue;
    }
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    std::string line = indent + (label ? label : "");
    // A ticked item reads "Auto|x", an unticked and greyed one "Auto|check|disabled". Entries of a
    // submenu follow their parent, indented by two more spaces.
    if (GTK_IS_CHECK_MENU_ITEM(widget))
      line += gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) ? "|x" : "|check";
    if (!gtk_widget_get_sensitive(widget)) line += "|disabled";
    out.push_back(std::move(line));
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      describe(GTK_MENU_SHELL(sub), indent + "  ", out);
  }
  g_list_free(children);
}

// FNV-1a over the size and the pixels: the file name of a picture.
std::uint64_t picture_hash(const TrayPicture& picture) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  // The size is mixed in because 2x8 and 4x4 pictures can hold the same 64 bytes. Shifting takes
  // the low byte first, so the name does not depend on the machine's byte order.
  for (std::uint32_t v : {picture.width, picture.height})
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(v >> shift));
  for (std::uint8_t byte : picture.rgba) mix(byte);
  return hash;
}

}  // namespace

// Asks the session bus whether a tray host's name has an owner. The call blocks for up to 2000 ms,
// and a missing bus, a timeout or an error all count as no host.
bool tray_host_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

GtkTray::GtkTray(std::filesystem::path picture_folder) : folder_(std::move(picture_folder)) {}

// Without an indicator the bus is not asked at all.
bool GtkTray::hosted() const { return indicator_ && tray_host_available(); }

GtkTray::~GtkTray() {
  if (indicator_) g_object_unref(indicator_);
  release_menu(menu_);
}

std::expected<std::string, ShellError> GtkTray::write_picture(const TrayPicture& picture) {
  // The pixbuf below reads height rows of width * 4 bytes straight from the buffer, so a short one
  // would be read past its end. A 2x2 picture needs exactly 16 bytes.
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4)
    return std::unexpected(ShellError{"tray picture: size and pixels disagree"});
  // The name is returned without ".png", since the indicator looks icons up by name in folder_.
  const std::string name = fmt::format("q58vpn-tray-{:016x}", picture_hash(picture));
  const std::filesystem::path file = folder_ / (name + ".png");
  std::error_code ec;
  // Named by content in a folder only we can write: an existing file is this picture.
  if (std::filesystem::exists(file, ec)) return name;
  // The pixbuf uses this memory without copying it, so the vector must live until the pixbuf is
  // released.
  std::vector<guchar> pixels(picture.rgba.begin(), picture.rgba.end());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture.width),
                               static_cast<int>(picture.height), static_cast<int>(picture.width * 4), nullptr, nullptr);
  // Written aside and renamed, so a host never reads half a file.
  const std::filesystem::path partial = folder_ / (name + ".png.tmp");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = std::string("tray picture: ") + (error ? error->message : "not saved");
    if (error) g_error_free(error);
    return std::unexpected(ShellError{std::move(text)});
  }
  std::filesystem::rename(partial, file, ec);
  if (ec) return std::unexpected(ShellError{"tray picture: " + ec.message()});
  return name;
}

// Returns a menu holding one reference that the caller must release. The pointers put into widgets
// are not owned and are good only as long as that menu.
std::expected<void*, ShellError> GtkTray::build_menu(const TrayMenu& model, std::map<std::string, void*>& widgets) {
  GtkWidget* menu = gtk_menu_new();
  // A new widget's reference is floating; sinking it makes it ours, so the menu survives until
  // release_menu.
  g_object_ref_sink(menu);
  for (const TrayMenuItem& entry : model) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case TrayMenuItem::Kind::separator: widget = gtk_separator_menu_item_new(); break;
      case TrayMenuItem::Kind::item: widget = gtk_menu_item_new_with_label(entry.text.c_str()); break;
      case TrayMenuItem::Kind::check:
        widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
        // The mark is set before the handler is connected, so building a menu never reports a
        // click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        break;
      case TrayMenuItem::Kind::submenu: {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        // The same map is passed down, so items at every depth can be found by id.
        auto sub = build_menu(entry.children, widgets);
        if (!sub) {
          gtk_widget_destroy(widget);
          release_menu(menu);
          return sub;
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(*sub));
        g_object_unref(*sub);  // the item holds it now
        break;
      }
    }
    if (entry.kind == TrayMenuItem::Kind::item || entry.kind == TrayMenuItem::Kind::check) {
      auto* item = new Item{&handlers_, entry.id, entry.kind == TrayMenuItem::Kind::check, entry.checked};
      item->handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), item, free_item,
                                            static_cast<GConnectFlags>(0));
    }
    if (entry.kind != TrayMenuItem::Kind::separator) {
      gtk_widget_set_sensitive(widget, entry.enabled);
      // The first widget stored under an id keeps it. A submenu's children are stored before the
      // submenu itself, so a child with the same id wins. Clicks are not affected, because each
      // Item carries its own id.
      widgets.try_emplace(entry.id, widget);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

std::expected<std::uint64_t, ShellError> GtkTray::create(TrayIconSpec spec) {
  if (indicator_) return std::unexpected(ShellError{"tray icon exists"});
  // The folder, picture and menu are prepared before any member changes, so a failure in these
  // steps leaves the tray as it was and create can be called again.
  if (auto folder = ensure_private_dir(folder_, true); !folder) return std::unexpected(folder.error());
  auto picture = write_picture(spec.picture);
  if (!picture) return std::unexpected(picture.error());
  std::map<std::string, void*> widgets;
  auto menu = build_menu(spec.menu, widgets);
  if (!menu) return std::unexpected(menu.error());
  // The items already point at handlers_, so it is filled before the menu is shown.
  handlers_ = std::move(spec.handlers);
  AppIndicator* indicator = app_indicator_new_with_path(spec.id.c_str(), picture->c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
  if (!indicator) {
    release_menu(*menu);
    return std::unexpected(ShellError{"tray icon not created"});
  }
  indicator_ = indicator;
  picture_name_ = std::move(*picture);
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(*menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  menu_ = *menu;
  items_ = std::move(widgets);
  return ++menu_number_;
}

std::expected<std::uint64_t, ShellError> GtkTray::set_menu(const TrayMenu& model) {
  if (!indicator_) return std::unexpected(ShellError{"no tray icon"});
  std::map<std::string, void*> widgets;
  // The new menu is complete before the old one is touched, so a failure leaves the old menu
  // working.
  auto menu = build_menu(model, widgets);
  if (!menu) return std::unexpected(menu.error());
  // The indicator must switch to the new menu before the old one is destroyed.
  app_indicator_set_menu(as_indicator(indicator_), GTK_MENU(*menu));
  release_menu(menu_);
  menu_ = *menu;
  items_ = std::move(widgets);
  // The new number makes references to the former menu invalid.
  return ++menu_number_;
}

std::expected<void, ShellError> GtkTray::set_item_text(const TrayItemRef& item, std::string_view text) {
  // After set_menu has returned 2, a reference with menu 1 is refused even if the new menu has an
  // item with the same id.
  if (!indicator_ || item.menu != menu_number_) return std::unexpected(ShellError{"menu not attached"});
  const auto found = items_.find(item.id);
  if (found == items_.end()) return std::unexpected(ShellError{"no such item"});
  // The view need not end in a zero, which GTK expects, hence the temporary string.
  gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), std::string(text).c_str());
  return {};
}

std::expected<void, ShellError> GtkTray::set_tooltip(std::string_view text) {
  if (!indicator_) return std::unexpected(ShellError{"no tray icon"});
  app_indicator_set_title(as_indicator(indicator_), std::string(text).c_str());
  return {};
}

std::expected<void, ShellError> GtkTray::set_picture(const TrayPicture& picture) {
  if (!indicator_) return std::unexpected(ShellError{"no tray icon"});
  auto name = write_picture(picture);
  // If writing fails, the icon and picture_name_ keep the previous picture.
  if (!name) return std::unexpected(name.error());
  picture_name_ = std::move(*name);
  // The accessible description is the text that stands for the tooltip.
  const std::string description = tooltip();
  app_indicator_set_icon_full(as_indicator(indicator_), picture_name_.c_str(), description.c_str());
  return {};
}

// The indicator's title is the only place the tooltip is kept, so it is read back from there.
std::string GtkTray::tooltip() const {
  if (!indicator_) return {};
  const char* title = app_indicator_get_title(as_indicator(indicator_));
  return title ? title : "";
}

void GtkTray::deliver_icon_event(const TrayIconEvent& event) const {
  if (handlers_.on_icon) handlers_.on_icon(event);
}

std::vector<std::string> GtkTray::menu_widgets() const {
  std::vector<std::string> out;
  if (menu_) describe(GTK_MENU_SHELL(menu_), "", out);
  return out;
}

bool GtkTray::activate(std::string_view id) {
  const auto found = items_.find(std::string(id));
  if (found == items_.end()) return false;
  // This emits the same signal as a click, so on_activate runs, including the restoring of a check
  // mark. A submenu's id also gives true, but no handler is connected to it. The handler may
  // replace the menu, so found is not used afterwards.
  gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
  return true;
}

std::filesystem::path GtkTray::picture_file() const {
  if (picture_name_.empty()) return {};
  return folder_ / (picture_name_ + ".png");
}

}  // namespace platform::gtk
