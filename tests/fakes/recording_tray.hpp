#pragma once
// A tray facility without a desktop: it keeps the attached menu (every item id, text, check mark
// and separator), the tooltip, the picture and the icon's spec, logs every operation by name,
// fails any operation the test names, and lets the test click items and raise icon events.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/tray.hpp"

namespace fakes {

class RecordingTray : public platform::Tray {
 public:
  std::vector<std::string> calls;             // operation names, in order
  std::map<std::string, std::string> fail;    // operation name → the error it answers
  std::optional<platform::TrayIconSpec> spec;  // as created, menu and picture included
  platform::TrayMenu menu;                     // the attached menu, with later text changes
  std::uint64_t menu_number = 0;               // the attached menu's number
  std::string tooltip_text;
  platform::TrayPicture picture;
  bool host_present = true;  // what hosted() answers

  std::expected<std::uint64_t, platform::ShellError> create(platform::TrayIconSpec created) override {
    if (auto refused = step("create")) return std::unexpected(*refused);
    if (spec) return std::unexpected(platform::ShellError{"tray icon exists"});
    menu = created.menu;
    tooltip_text = created.tooltip;
    picture = created.picture;
    spec = std::move(created);
    return ++menu_number;
  }
  std::expected<std::uint64_t, platform::ShellError> set_menu(const platform::TrayMenu& next) override {
    if (auto refused = step("set_menu")) return std::unexpected(*refused);
    menu = next;
    return ++menu_number;
  }
  std::expected<void, platform::ShellError> set_item_text(const platform::TrayItemRef& item,
                                                          std::string_view text) override {
    if (auto refused = step("set_item_text")) return std::unexpected(*refused);
    if (item.menu != menu_number) return std::unexpected(platform::ShellError{"menu not attached"});
    platform::TrayMenuItem* found = find(menu, item.id);
    if (!found) return std::unexpected(platform::ShellError{"no such item"});
    found->text = text;
    return {};
  }
  std::expected<void, platform::ShellError> set_tooltip(std::string_view text) override {
    if (auto refused = step("set_tooltip")) return std::unexpected(*refused);
    tooltip_text = text;
    return {};
  }
  std::expected<void, platform::ShellError> set_picture(const platform::TrayPicture& next) override {
    if (auto refused = step("set_picture")) return std::unexpected(*refused);
    picture = next;
    return {};
  }
  std::string tooltip() const override { return tooltip_text; }
  bool hosted() const override { return host_present; }

  // The item with `id` anywhere in the attached menu; none when absent.
  const platform::TrayMenuItem* item(std::string_view id) const { return find(menu, id); }
  // The attached submenu `id`'s items; empty when absent.
  platform::TrayMenu submenu(std::string_view id) const {
    const platform::TrayMenuItem* found = item(id);
    return found ? found->children : platform::TrayMenu{};
  }

  // What the desktop would deliver; nothing before the icon exists.
  void click(std::string_view id) const {
    if (spec && spec->handlers.on_menu) spec->handlers.on_menu(id);
  }
  void raise(const platform::TrayIconEvent& event) const {
    if (spec && spec->handlers.on_icon) spec->handlers.on_icon(event);
  }

 private:
  std::optional<platform::ShellError> step(const std::string& name) {
    calls.push_back(name);
    const auto found = fail.find(name);
    if (found == fail.end()) return std::nullopt;
    return platform::ShellError{found->second};
  }
  // Works for the const and the changing look-up alike.
  template <class Menu>
  static auto find(Menu& items, std::string_view id) -> decltype(&items.front()) {
    for (auto& entry : items) {
      if (entry.kind != platform::TrayMenuItem::Kind::separator && entry.id == id) return &entry;
      if (auto* inner = find(entry.children, id)) return inner;
    }
    return nullptr;
  }
};

}  // namespace fakes
