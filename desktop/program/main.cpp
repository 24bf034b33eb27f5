// tarvel_vpn: the desktop program.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/program/entry.hpp"
#include "desktop/program/program_wiring.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/shell/shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The machine's options lead the command line (tests and ./run point the program at a test
  // drive this way); the rest is the program's own start.
  const platform::MachineOptions machine = platform::take_machine_options(args);
  if (argc > 0) args.insert(args.begin(), argv[0]);
  platform::Shell shell(stderr, machine);
  program::Program program(machine);
  return program::app_run(args, program::program_hooks(program, shell, args));
}
