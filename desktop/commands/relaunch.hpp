#pragma once
// The command relaunch_as_admin: starts this program again through the elevation prompt, telling
// the new instance to take over from this one (and to connect, when asked), then disconnects and
// exits.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/base/sys_error.hpp"

namespace platform {
class Shell;
}

namespace relaunch {

// "--relaunch-from=<pid>", followed by " --connect" when `connect_after` is set.
std::string relaunch_parameters(std::uint32_t pid, bool connect_after);

// What the relaunch reaches of the system. Set-up registers the program's with the application
// handle (handle->manage); tests register their own.
class RelaunchServices {
 public:
  virtual ~RelaunchServices() = default;
  // True for a limited (filtered administrator) token or one that cannot be read.
  virtual bool token_is_limited() = 0;
  virtual std::uint32_t process_id() = 0;
  // The running executable, or the system's text why it is not known.
  virtual std::expected<std::filesystem::path, platform::SysError> executable_path() = 0;
  // ShellExecute "runas" of `file` with `parameters`, shown normally; the shell's result (above 32
  // when the program started).
  virtual int start_elevated(const std::string& file, const std::string& parameters) = 0;
};

// The program's: the token of this process on `machine`, its id, /proc/self/exe and `shell`, which
// outlives the services.
std::shared_ptr<RelaunchServices> program_relaunch_services(platform::Shell& shell, platform::MachineOptions machine);

}  // namespace relaunch

namespace relaunch {

// Null once the elevated instance has started and this one is on its way out. Failures:
// elevation_other_user (the token is not a limited administrator's; no prompt), elevation_cancelled
// (the prompt was declined or the start failed; also before set-up registered the services), io
// (the executable's path is unknown; the system's text as message).
runtime::Task<invoke::Answer> relaunch_as_admin(state::Context ctx, bool connect_after);

}  // namespace relaunch
