#pragma once
// Restarting the program: the framework's restart (end the event loop, run the exit handling,
// start the executable again) and the start of the new process.
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "desktop/commands/connection_commands.hpp"
#include "desktop/state/lib.hpp"
#include "platform/base/sys_error.hpp"

namespace program {

// The exit code of a restart asked for away from the main thread.
inline constexpr int kRestartExitCode = 2147483647;

// True when the loop ended to start the program again.
bool is_restart(const lib::ExitRequest& exit);

// On the main thread: ends the event loop for a restart once the current work returns (entry
// then runs the exit handling and starts the program again). Elsewhere: asks for the exit with
// kRestartExitCode, which marks it as a restart.
void restart_process(lib::AppHandle& app);

// The restart command's: restart_process.
std::shared_ptr<commands::ProgramRestart> program_restart();

// Starts the executable again with `args` (the program path first), in a session of its own so
// it outlives this process. The error is the system's (code 0 when the program's path is unknown).
std::expected<void, platform::SysError> relaunch_executable(std::span<const std::string> args);

}  // namespace program
