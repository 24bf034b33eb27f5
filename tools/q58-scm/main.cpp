// q58-scm: the service control manager's stand-in as a process. Runs the services of the table
// under the platform root (Q58_PLATFORM_ROOT) until SIGINT or SIGTERM. A --drive-root=<folder>
// option names the folder that stands for C:\ for the services' programs.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/machine_options.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/ipc/service_supervisor.hpp"
#include "platform/system/sealer.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const platform::MachineOptions machine = platform::take_machine_options(args);
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGINT);
  ::sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto supervisor = platform::Supervisor::start(platform::platform_root(), machine.drive_root);
  if (!supervisor) {
    std::fprintf(stderr, "q58-scm: %s\n", platform::error_text(supervisor.error()).c_str());
    return 1;
  }
  int signal = 0;
  ::sigwait(&stop, &signal);
  return 0;
}
