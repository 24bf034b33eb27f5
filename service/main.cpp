// q58-service: the privileged service. Until the service lands it only reports its version.
#include <cstdio>

#include "service/service_info.hpp"

int main() {
  std::puts(service_info::version_line());
  return 0;
}
