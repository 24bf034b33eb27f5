#pragma once
// The user's known folders.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The roaming application-data folder: APPDATA when set and not empty, otherwise the user's XDG
// configuration folder (XDG_CONFIG_HOME, else HOME/.config); none without any of them.
std::optional<std::filesystem::path> roaming_app_data();

// The Windows folder (the known folder FOLDERID_Windows) in Windows form. Taken from the system,
// never from the environment: SystemRoot would let whoever sets it choose which explorer.exe an
// elevated instance starts. The stand-in system is always installed in "C:\Windows".
std::string windows_folder();

// The machine's shared application-data folder (the known folder FOLDERID_ProgramData) in Windows
// form; none when the system cannot name it. The stand-in system keeps it in "C:\ProgramData".
std::optional<std::string> program_data_folder();

}  // namespace platform
