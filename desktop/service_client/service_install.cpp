#include "desktop/service_client/service_install.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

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
  if (!read_sid) return failure(kInstallFailed, "no SID");
  const auto sid = read_sid();
  if (!sid) return failure(kInstallFailed, "no SID");
  auto started = shell.shell_execute_ex({.verb = "runas",
                                         .file = std::string(exe_path),
                                         .parameters = "install --sid " + *sid,
                                         .directory = "",
                                         .show = platform::kSwHide});
  if (!started) return failure(command_error::Code::elevation_cancelled);
  if (!*started) return failure(kInstallFailed);
  // Preset as GetExitCodeProcess's caller presets it, for a wait that cannot read the code.
  const std::uint32_t code = (*started)->wait().value_or(1);
  if (code != 0) return failure(kInstallFailed, "exit code " + std::to_string(code));
  return {};
}

std::optional<command_error::CommandError> install_refusal(const std::filesystem::path& drive_root,
                                                           std::string_view exe_path,
                                                           std::span<const std::string> roots) {
  if (auto refusal = winpath::program_files_refusal(exe_path, roots))
    return command_error::error_with_message(kInstallFailed, std::move(*refusal));
  // A link under Program Files could still lead anywhere; only administrators can place one
  // there, but the prompt would then vouch for its target.
  if (const auto native = platform::native_path(drive_root, exe_path)) {
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(*native, error)))
      return command_error::error_with_message(kInstallFailed, std::string(exe_path) + " is a link");
  }
  return std::nullopt;
}

}  // namespace service_client
