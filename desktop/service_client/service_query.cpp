/*
 * Looks one service name up in a service table; the argument-free forms build the machine's table
 * for each call and delegate.
 */
#include "desktop/service_client/service_query.hpp"

namespace service_client {

bool query_service_installed(platform::ServiceManager& manager) {
  return manager.query_status(kServiceName).has_value();
}

RunningService query_service_running(platform::ServiceManager& manager) {
  const auto status = manager.query_status(kServiceName);
  // Another state, starting included, gives the default answer, so a pid accompanies only a
  // running service.
  if (!status || status->state != platform::kServiceRunning) return {};
  return {.running = true, .pid = status->pid};
}

bool query_service_installed() {
  auto manager = platform::FileServiceManager::for_platform_root();
  return query_service_installed(manager);
}

RunningService query_service_running() {
  auto manager = platform::FileServiceManager::for_platform_root();
  return query_service_running(manager);
}

}  // namespace service_client
