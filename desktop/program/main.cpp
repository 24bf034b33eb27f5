// tarvel_vpn: the desktop program.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/program/entry.hpp"
#include "desktop/program/program_wiring.hpp"
#include "platform/shell/shell.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  platform::Shell shell(stderr);
  lib::Program program;
  return lib::app_run(args, lib::program_hooks(program, shell, args));
}
