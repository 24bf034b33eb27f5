// tarvel_vpn: the desktop program. Until the shell lands it only reports its version.
#include <cstdio>

#include "desktop/app_info.hpp"

int main() {
  std::puts(app_info::version_line());
  return 0;
}
