/*
 * Marks an exit of the event loop as a restart and, as a separate step, spawns the executable
 * anew. The calling thread picks the route, a restart request or a reserved exit code, and one
 * predicate recognises both.
 */
#include "desktop/program/restart.hpp"

#include <spawn.h>
#include <unistd.h>

#include <vector>

#include "desktop/program/app.hpp"
#include "platform/system/process.hpp"

extern char** environ;

namespace program {

bool is_restart(const lib::ExitRequest& exit) { return exit.restart || exit.code == kRestartExitCode; }

void restart_process(lib::AppHandle& app) {
  if (app.on_main_thread()) {
    app.request_restart();
    return;
  }
  app.request_exit(kRestartExitCode);
}

std::shared_ptr<commands::ProgramRestart> program_restart() {
  struct ProcessRestart final : commands::ProgramRestart {
    void restart(lib::AppHandle& app) override { restart_process(app); }
  };
  return std::make_shared<ProcessRestart>();
}

std::expected<void, platform::SysError> relaunch_executable(std::span<const std::string> args) {
  const auto exe = platform::own_executable_path();
  if (!exe) return std::unexpected(platform::SysError{0, "the executable's path is unknown"});
  std::vector<std::string> argv_text{*exe};
  // Starts at 1 because the resolved path replaces args[0]; empty `args` therefore still gives a
  // valid argv.
  for (std::size_t i = 1; i < args.size(); ++i) argv_text.push_back(args[i]);
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete: a later push_back could reallocate it and
  // leave them dangling.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: nothing that ends this one (its group, its terminal) ends the new one.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, exe->c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (failed != 0) return std::unexpected(platform::errno_error(failed));
  return {};
}

}  // namespace program
