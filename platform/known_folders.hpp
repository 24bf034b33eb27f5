#pragma once
// The user's known folders.
#include <filesystem>
#include <optional>

namespace platform {

// The roaming application-data folder: APPDATA when set and not empty, otherwise the user's XDG
// configuration folder (XDG_CONFIG_HOME, else HOME/.config); none without any of them.
std::optional<std::filesystem::path> roaming_app_data();

}  // namespace platform
