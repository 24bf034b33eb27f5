#pragma once
// The user's known folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The folder `key` ("XDG_DOWNLOAD_DIR") names in the text of user-dirs.dirs: its quoted value,
// either "$HOME/…" (HOME replaced by `home`) or an absolute path; the last line of the key counts.
// None when the key is missing, its value is of another form, or it is HOME itself (how the file
// says the folder is not used).
std::optional<std::filesystem::path> xdg_user_dir(std::string_view text, std::string_view key,
                                                  const std::filesystem::path& home);

// The user's Downloads and Documents folders (the known folders FOLDERID_Downloads and
// FOLDERID_Documents): the XDG user directory of user-dirs.dirs in the configuration folder
// (XDG_CONFIG_HOME, else HOME/.config), else "Downloads" or "Documents" in HOME; none without HOME.
std::optional<std::filesystem::path> downloads_folder();
std::optional<std::filesystem::path> documents_folder();

}  // namespace platform
