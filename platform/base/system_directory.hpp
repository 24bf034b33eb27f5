#pragma once
// The Windows system directory, where every system tool the programs start (ipconfig.exe,
// netsh.exe, powershell.exe, curl.exe) and the hosts file are taken from, never through the
// search path. Both programs reach it here, from the machine options they were started with.
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/machine_options.hpp"

namespace platform {

// GetSystemDirectoryW's stand-in, as a Windows path: the folder the program was started with
// (MachineOptions::system_directory, C:\Windows\System32 unless its command line names another;
// never the environment, which must not choose the programs a privileged process runs). None
// when the call fails: the folder empty, or of 260 UTF-16 units or more, which the call's buffer
// cannot hold. A file in it becomes a real path only through platform::native_path.
std::optional<std::string> system_directory(const MachineOptions& machine);

// The system directory joined with more path parts, '\' between them.
std::string in_system_directory(std::string_view system_dir, std::string_view rest);

}  // namespace platform
