#pragma once
// Installing the privileged service: its executable started through the elevation prompt with
// the install verb and the user's SID, and the checks made before anybody is asked to consent.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/model/command_error.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/root_only.hpp"

namespace service_client {

// The current user's SID in its string form.
using SidReader = std::function<std::expected<std::string, platform::SysError>()>;

// Starts `exe_path` elevated with "install --sid <SID>" and blocks until it has exited, without a
// time limit (a second installer after a time-out would race the first). Failures:
// service_install_failed "no SID"; elevation_cancelled "" (declined, or the file cannot start);
// service_install_failed "" (no process handle); service_install_failed "exit code <n>".
std::expected<void, command_error::CommandError> install_service_elevated(std::string_view exe_path,
                                                                          platform::Shell& shell,
                                                                          const SidReader& read_sid);

// What decides whether an executable may be started elevated: the Program Files folders (Windows
// form) it may lie under and, on Linux, which has no Program Files, the owners of the folders on
// its way: a path only root can change stands for Program Files there.
struct InstallPlaces {
  std::vector<std::string> program_files_roots;
  std::shared_ptr<const platform::PathOwners> owners;  // never null
};
// The machine's: the Program Files folders under `drive_root`, the file system's owners.
InstallPlaces machine_install_places(const std::filesystem::path& drive_root);

// The text `native` (a file of this machine) goes by where the rules above and the service read
// it: its Windows form under `drive_root`, or the native text outside it.
std::string install_path_text(const std::filesystem::path& drive_root, const std::filesystem::path& native);
// The same file as this machine's user reads it in a message: the Windows form on Windows, the
// native path elsewhere.
std::string shown_install_path(const std::filesystem::path& drive_root, const std::filesystem::path& native);

// Why the executable at `native` must not be started elevated, before any prompt: the service's
// own install verb would refuse it, and an elevated program from a folder a user can write runs
// that user's code with an administrator's rights. On Windows: it lies under none of the Program
// Files folders ("{path} is not under Program Files; the service must be installed
// per-machine"). On Linux: neither under them nor in a path only root can change ("{path} can be
// changed by users other than root ({culprit} {reason}); ..." with what to do). Either way when
// it is a link ("{path} is a link"). service_install_failed with that text, the path as this
// machine's user reads it; none when it may be started.
std::optional<command_error::CommandError> install_refusal(const std::filesystem::path& drive_root,
                                                           const std::filesystem::path& native,
                                                           const InstallPlaces& places);

}  // namespace service_client
