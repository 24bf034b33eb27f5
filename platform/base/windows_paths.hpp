#pragma once
// Where a Windows path lives on this machine. Paths that cross the pipe or a rule about Windows
// paths stay in Windows form; they become real files only here, at the file seam.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/sys_error.hpp"

namespace platform {

// Each function takes the folder that stands for C:\ (MachineOptions::drive_root): "/" on the
// machine itself, a temporary folder in tests.

// The file a Windows path names: "C:\a\b" (either separator, any letter case, with or without
// the "\\?\" prefix) is <root>/a/b; another drive letter D: is <root>/drives/d. None for a
// relative path, a UNC path, a device path, a path that climbs with ".." or one holding a zero
// byte.
std::optional<std::filesystem::path> native_path(const std::filesystem::path& drive_root, std::string_view windows_path);

// The Windows form of an absolute native path: "C:\a\b" for <root>/a/b, "D:\x" for
// <root>/drives/d/x; none for a path outside the root.
std::optional<std::string> windows_path(const std::filesystem::path& drive_root, const std::filesystem::path& native);

// A Windows path as the user of this machine reads it: on Linux the file it names, as native
// text; on Windows the path itself. A path that names no file under the root stays as given.
// For messages and details only: what crosses the pipe or is stored stays in Windows form.
std::string shown_path(const std::filesystem::path& drive_root, std::string_view windows_path);

// A message that begins with a Windows path ("{path}" or "{path}: {detail}"; a Windows name holds
// no colon after its drive), that path as shown_path shows it; any other message as it is.
std::string shown_message(const std::filesystem::path& drive_root, std::string_view message);

// The final path of an existing file, as Windows' canonicalisation gives it: with the "\\?\"
// prefix, links resolved, and each component in the letter case it has on disk (names match
// without regard to case, as on Windows). ERROR_FILE_NOT_FOUND for a missing file,
// ERROR_PATH_NOT_FOUND for a missing folder on the way, ERROR_INVALID_NAME for a path that maps
// to no file or resolves outside the drive root.
std::expected<std::string, SysError> canonical_windows_path(const std::filesystem::path& drive_root,
                                                           std::string_view windows_path);

// The Program Files folders a per-machine install may lie under, in the order they are tried:
// ProgramW6432 and ProgramFiles when set, then "C:\Program Files"; each as the file system names
// it when it exists (without the "\\?\" prefix), else as written.
std::vector<std::string> program_files_roots(const std::filesystem::path& drive_root);

}  // namespace platform
