/*
 * Decides whether the service executable may be started elevated, and starts it. The refusal check
 * works on paths alone and returns a message to show, or nothing; the installer then reads the
 * user's SID, runs the executable through the shell and turns its exit code into a result. The
 * installer does not call the check itself, so a caller has to ask for the refusal first.
 */
#include "desktop/service_client/service_install.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/exe_names.hpp"
#include "core/base/winpath.hpp"
#include "platform/base/windows_paths.hpp"

namespace service_client {
namespace {

constexpr command_error::Code kInstallFailed = command_error::Code::service_install_failed;

std::unexpected<command_error::CommandError> failure(command_error::Code code, std::string message = {}) {
  return std::unexpected(command_error::error_with_message(code, std::move(message)));
}

}  // namespace

std::expected<void, command_error::CommandError> install_service_elevated(std::string_view exe_path,
                                                                          platform::Shell& shell,
                                                                          const SidReader& read_sid) {
  // Calling an empty std::function would throw, so a missing reader gets the same answer as a
  // reader that fails.
  if (!read_sid) return failure(kInstallFailed, "no SID");
  const auto sid = read_sid();
  if (!sid) return failure(kInstallFailed, "no SID");
  auto started = shell.shell_execute_ex({.verb = "runas",
                                         .file = std::string(exe_path),
                                         .parameters = "install --sid " + *sid,
                                         .directory = "",
                                         .show = platform::kSwHide});
  // Two levels are tested: an error from the shell counts as a declined prompt, while a successful
  // start that yields no process leaves nothing to wait for and is an install failure.
  if (!started) return failure(command_error::Code::elevation_cancelled);
  if (!*started) return failure(kInstallFailed);
  // Preset as GetExitCodeProcess's caller presets it, for a wait that cannot read the code.
  const std::uint32_t code = (*started)->wait().value_or(1);
  // Only 0 is success. A code that could not be read was replaced by 1 above, so it is reported as
  // "exit code 1".
  if (code != 0) return failure(kInstallFailed, "exit code " + std::to_string(code));
  return {};
}

InstallPlaces machine_install_places(const std::filesystem::path& drive_root) {
  return {.program_files_roots = platform::program_files_roots(drive_root),
          .owners = std::make_shared<platform::SystemPathOwners>()};
}

std::string install_path_text(const std::filesystem::path& drive_root, const std::filesystem::path& native) {
  return platform::windows_path(drive_root, native).value_or(native.string());
}

std::string shown_install_path(const std::filesystem::path& drive_root, const std::filesystem::path& native) {
  return exe_names::kWindows ? install_path_text(drive_root, native) : native.string();
}

// Two forms of the path are kept: the Windows form is what the Program Files rule compares, the
// shown form goes into messages. Passing the location rule is not enough, since the link test at
// the end applies to each path that got that far.
std::optional<command_error::CommandError> install_refusal(const std::filesystem::path& drive_root,
                                                           const std::filesystem::path& native,
                                                           const InstallPlaces& places) {
  const std::string windows = install_path_text(drive_root, native);
  const std::string shown = shown_install_path(drive_root, native);
  if (auto refusal = winpath::program_files_refusal(windows, places.program_files_roots)) {
    // On Windows the location refusal is final. Elsewhere its text is dropped and the ownership of
    // the path decides instead.
    if constexpr (exe_names::kWindows) return command_error::error_with_message(kInstallFailed, std::move(*refusal));
    // Linux has no Program Files: a path only root can change stands for it. The service's
    // install verb holds the same rule.
    const auto open = platform::open_to_users(native, *places.owners);
    // An empty result means that only root can change the path, so control goes on to the link
    // test instead of returning.
    if (open)
      return command_error::error_with_message(
          kInstallFailed,
          fmt::format("{} can be changed by users other than root ({} {}); a service that runs with root's rights is "
                      "installed only from a folder only root can write. Install the program there as root (for "
                      "example: sudo cmake --install build-release --prefix /opt/q58) and start it from there",
                      shown, open->path.string(), open->reason));
  }
  // A link under Program Files could still lead anywhere; only administrators can place one
  // there, but the prompt would then vouch for its target.
  std::error_code error;
  // symlink_status describes the link itself, where status would follow it and report the target.
  // The error_code overload keeps a failed lookup from throwing.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(native, error)))
    return command_error::error_with_message(kInstallFailed, shown + " is a link");
  return std::nullopt;
}

}  // namespace service_client
