// q58-service: the privileged service, its installer and uninstaller, and its repair and restore
// tools, chosen by the first argument.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/machine_options.hpp"
#include "service/server/service_wiring.hpp"

int main(int argc, char** argv) {
  // On Linux the system gives the argument list itself; the program name is dropped.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The machine's options lead the command line: the service's own was fixed at install, and
  // its environment decides neither where its programs lie nor whether it is elevated.
  const platform::MachineOptions machine = platform::take_machine_options(args);
  auto done = svc_server::run_command_line(svc_server::program_verb_env(machine), args);
  if (!done) fmt::print(stderr, "{}\n", done.error().message);
  // The service's threads are never joined: the end of the process ends them.
  std::fflush(nullptr);
  std::_Exit(done ? 0 : 1);
}
