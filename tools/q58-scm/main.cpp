// q58-scm: the service control manager's stand-in as a process. Runs the services of the table
// under the platform root (Q58_PLATFORM_ROOT) until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>

#include "platform/base/sys_error.hpp"
#include "platform/ipc/service_supervisor.hpp"
#include "platform/system/sealer.hpp"

int main() {
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGINT);
  ::sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto supervisor = platform::Supervisor::start(platform::platform_root());
  if (!supervisor) {
    std::fprintf(stderr, "q58-scm: %s\n", platform::error_text(supervisor.error()).c_str());
    return 1;
  }
  int signal = 0;
  ::sigwait(&stop, &signal);
  return 0;
}
