#pragma once
// Whether the privileged service exists and runs, asked of the service manager. The queries never
// fail: every error reads as not installed or not running.
#include <cstdint>
#include <string_view>

#include "platform/ipc/service_manager.hpp"

namespace service_client {

inline constexpr std::string_view kServiceName = "Q58VpnService";

struct RunningService {
  bool running = false;
  std::uint32_t pid = 0;  // 0 when unknown
  bool operator==(const RunningService&) const = default;
};

bool query_service_installed(platform::ServiceManager& manager);
RunningService query_service_running(platform::ServiceManager& manager);

// The same against the machine's table (platform::FileServiceManager::for_platform_root()).
bool query_service_installed();
RunningService query_service_running();

}  // namespace service_client
