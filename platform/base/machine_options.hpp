#pragma once
// What a program on this stand-in machine is told at its start instead of asking Windows: the
// folder that stands for C:\, the system directory, whether the elevated start marked it, and the
// elevation type of its token. They come from options at the front of the command line, never
// from the environment: a privileged program must not let whoever sets its environment choose
// which files it starts or whether it believes itself elevated. A service's command line is fixed
// by whoever installed it, as on Windows.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kDefaultSystemDirectory = R"(C:\Windows\System32)";

inline constexpr std::string_view kDriveRootOption = "--drive-root=";
inline constexpr std::string_view kSystemDirectoryOption = "--system-directory=";
inline constexpr std::string_view kTokenElevationOption = "--token-elevation=";
// Added by the elevated-start stand-in (Shell::shell_execute_ex with "runas"): the started
// program runs as a normal process, and this argument is all that tells it it was elevated.
inline constexpr std::string_view kElevatedStartOption = "--elevated-start";

struct MachineOptions {
  // The folder that stands for C:\ ; "/" on the machine itself, a temporary folder in tests.
  std::filesystem::path drive_root = "/";
  // GetSystemDirectoryW's answer, a Windows path; empty stands for a failing call.
  std::string system_directory = std::string(kDefaultSystemDirectory);
  bool elevated_start = false;
  // The token's recorded elevation type ("default", "full", "limited"; anything else stands for
  // a token that cannot be read); none: full while elevated, default otherwise.
  std::optional<std::string> token_elevation = std::nullopt;
  bool operator==(const MachineOptions&) const = default;
};

// Takes the options above off the front of `args` (in any order; an empty drive root is "/") and
// returns them; the first other argument ends them.
MachineOptions take_machine_options(std::vector<std::string>& args);

// The options that give a program started on this machine the same drive root and system
// directory; none for the defaults. The elevation mark and the token are this process's own and
// are never passed on.
std::vector<std::string> machine_arguments(const MachineOptions& options);
// The same for a program that inherits this process's token, as a restart of itself does: the
// elevation mark and the token's type go with it.
std::vector<std::string> inherited_machine_arguments(const MachineOptions& options);

}  // namespace platform
