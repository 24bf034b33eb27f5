// tarvel_vpn: the desktop program.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/entry.hpp"
#include "platform/shell.hpp"

// The shell writes to stderr and must outlive app_run, whose hooks are built from it.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  platform::Shell shell(stderr);
  return lib::app_run(args, lib::default_entry_hooks(shell));
}
