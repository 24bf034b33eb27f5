#pragma once
// The program's own mark, the Q the interface shows in its title bar: a dark ring with a tail on
// a rounded amber square. Drawn by the program at every size it hands out (the window's icon
// list, the tray, the icon theme files beside the desktop entry), so that no size is a blurred
// copy of another.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/shell/tray.hpp"

namespace window {

// The sizes of the icon set, in pixels; the desktop picks the nearest.
inline constexpr std::array<std::uint32_t, 7> kAppIconSizes = {16, 24, 32, 48, 64, 128, 256};
// The icon theme name the desktop entry refers to.
inline constexpr std::string_view kAppIconName = "q58vpn";

// The mark at `size` × `size`; `connected` adds the green badge that marks a working connection
// (the tray's connected picture).
platform::TrayPicture app_icon(std::uint32_t size, bool connected = false);

// The mark at every size of kAppIconSizes, smallest first.
std::vector<platform::TrayPicture> app_icon_set();

}  // namespace window
