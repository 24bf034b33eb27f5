// q58-proxy-guard: the guard a connection in system-proxy mode starts beside the program. It
// serves the program's "--proxy-watchdog=" and "--cleanup-proxy" modes and nothing else, linked
// without the toolkit, the window and the program's network libraries, so that waiting for the
// program costs a few MB.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/engine/system_proxy.hpp"
#include "desktop/program/crash_log.hpp"
#include "desktop/program/launch_args.hpp"
#include "desktop/program/proxy_modes.hpp"
#include "desktop/runtime/panic.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/system/process.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const platform::MachineOptions machine = platform::take_machine_options(args);
  if (argc > 0) args.insert(args.begin(), argv[0]);
  const platform::SystemProcesses processes(machine.elevated_start);
  const program::ProxyModeHooks hooks{.processes = &processes,
                                      .app_data_dir = program::app_data_dir,
                                      .reclaim = engine::system_proxy_reclaim(engine::system_proxy_host())};
  // A failing guard gives the proxy back as a failing program does.
  panic::Slot& panics = panic::process_slot();
  panics.set(program::panic_hook(hooks.app_data_dir, hooks.reclaim, panics.current()));
  panic::install_terminate_handler();
  if (program::run_proxy_mode(args, hooks)) return 0;
  std::fputs("usage: q58-proxy-guard --proxy-watchdog=PID | --cleanup-proxy\n", stderr);
  return 2;
}
