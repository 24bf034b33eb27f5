#pragma once
// The notification-area icon: a picture, a tooltip and a context menu built from a plain model,
// with menu clicks reported by item id and the icon's own mouse events. Every call and every
// handler runs on the toolkit's main thread. Errors carry texts; the caller decides whether they
// matter (after creation the program ignores them and the previous state stays visible).
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/shell_error.hpp"

namespace platform {

// One entry of a menu model. Ids are compared as exact texts; separators have none.
struct TrayMenuItem {
  enum class Kind : std::uint8_t { item, check, separator, submenu };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                // check items only
  std::vector<TrayMenuItem> children;  // submenus only
  bool operator==(const TrayMenuItem&) const = default;

  static TrayMenuItem item(std::string id, std::string text) {
    return make(Kind::item, std::move(id), std::move(text));
  }
  static TrayMenuItem check(std::string id, std::string text, bool checked) {
    TrayMenuItem out = make(Kind::check, std::move(id), std::move(text));
    out.checked = checked;
    return out;
  }
  static TrayMenuItem separator() { return make(Kind::separator, {}, {}); }
  static TrayMenuItem submenu(std::string id, std::string text, std::vector<TrayMenuItem> children) {
    TrayMenuItem out = make(Kind::submenu, std::move(id), std::move(text));
    out.children = std::move(children);
    return out;
  }

 private:
  static TrayMenuItem make(Kind kind, std::string id, std::string text) {
    TrayMenuItem out;
    out.kind = kind;
    out.id = std::move(id);
    out.text = std::move(text);
    return out;
  }
};
using TrayMenu = std::vector<TrayMenuItem>;

// Straight (not premultiplied) RGBA, rows top to bottom, width * height * 4 bytes.
struct TrayPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const TrayPicture&) const = default;
};

enum class TrayButton : std::uint8_t { left, right, middle };
enum class TrayButtonState : std::uint8_t { up, down };

// A mouse event on the icon itself. Button and state matter for the clicks only.
struct TrayIconEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::up;
  bool operator==(const TrayIconEvent&) const = default;
};

// One item of an attached menu: the number the menu got when it was set, and the item's id.
struct TrayItemRef {
  std::uint64_t menu = 0;
  std::string id;
  bool operator==(const TrayItemRef&) const = default;
};

struct TrayHandlers {
  std::function<void(std::string_view id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

struct TrayIconSpec {
  std::string id;
  TrayPicture picture;
  std::string tooltip;
  TrayMenu menu;
  bool menu_on_left_click = false;
  TrayHandlers handlers;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Puts the icon up, once; answers the number of its first menu. Refused a second time.
  virtual std::expected<std::uint64_t, ShellError> create(TrayIconSpec spec) = 0;
  // Builds `menu` and attaches it in place of the current one; answers its number. On a refusal
  // the current menu stays attached.
  virtual std::expected<std::uint64_t, ShellError> set_menu(const TrayMenu& menu) = 0;
  // Changes the text of an item; refused for an item of a menu that is no longer attached or an
  // id the menu does not have.
  virtual std::expected<void, ShellError> set_item_text(const TrayItemRef& item, std::string_view text) = 0;
  virtual std::expected<void, ShellError> set_tooltip(std::string_view text) = 0;
  virtual std::expected<void, ShellError> set_picture(const TrayPicture& picture) = 0;
  // The tooltip as last set; where the desktop shows no tooltips, the text stands in the place
  // that carries it instead.
  virtual std::string tooltip() const = 0;
  // Whether a tray host shows the icon now (it can go away while the program runs).
  virtual bool hosted() const = 0;
};

}  // namespace platform
