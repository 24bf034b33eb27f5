#pragma once
// The names, the main window, the page's security policy, the opener's scope, the deep-link
// schemes and the icons the program is built with.
#include <array>
#include <string_view>

#include "desktop/model/app_info.hpp"

namespace app_config {

// The generated application configuration the entry builds the framework with.
namespace app_config {

inline constexpr std::string_view kIdentifier = app_info::kIdentifier;
inline constexpr std::string_view kProductName = app_info::kProductName;
inline constexpr std::string_view kVersion = app_info::kVersion;
// The build identifier is app_info::build_id().

struct WindowEntry {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  unsigned width, height;
  unsigned min_width, min_height;
  // Created hidden: set-up decides whether it is shown (--minimized, startMinimized).
  bool visible;
  // The interface draws its own title bar.
  bool decorations;
};
inline constexpr WindowEntry kMainWindow{.label = "main",
                                         .url = "index.html",
                                         .title = kProductName,
                                         .width = 1160,
                                         .height = 780,
                                         .min_width = 380,
                                         .min_height = 560,
                                         .visible = false,
                                         .decorations = false};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'self' ipc: ipc://localhost";
// The URLs the main window may hand to the opener (scheme case ignored). "tg:" is a provider's
// messenger support link.
inline constexpr std::array<std::string_view, 5> kOpenerScope = {"mailto:*", "tel:*", "http://*", "https://*", "tg:*"};
inline constexpr std::array<std::string_view, 1> kDeepLinkSchemes = {"q58vpn"};
inline constexpr std::array<std::string_view, 4> kIcons = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.ico"};

}  // namespace app_config

}  // namespace app_config
