#pragma once
// Installing the privileged service: its executable started through the elevation prompt with
// the install verb and the user's SID, and the checks made before anybody is asked to consent.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/model/command_error.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/shell/shell.hpp"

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

// Why `exe_path` (Windows form) must not be started elevated, before any prompt: it does not lie
// under one of `roots` (the service's own install verb refuses it, and an elevated program from a
// folder the user can write would run the user's code as an administrator), or it is a link.
// service_install_failed with the Program Files rule's text, or "{path} is a link"; none when it
// may be started.
// The path is found through `drive_root`.
std::optional<command_error::CommandError> install_refusal(const std::filesystem::path& drive_root,
                                                           std::string_view exe_path,
                                                           std::span<const std::string> roots);

}  // namespace service_client
