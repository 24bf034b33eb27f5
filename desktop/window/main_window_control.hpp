#pragma once
// What the code below the window asks of it, done by the window's own functions over the window
// services the handle holds. The window's attachment registers one with the handle.
#include <optional>
#include <string>

#include "desktop/state/window_control.hpp"

namespace window {

class MainWindowControl final : public state::WindowControl {
 public:
  void show_main_window_async(lib::AppHandle& app) override;
  void hide_main_window_async(lib::AppHandle& app) override;
  void apply_webview_visibility(lib::AppHandle& app) override;
  std::optional<std::string> take_pending_import(lib::AppHandle& app) override;
};

}  // namespace window
