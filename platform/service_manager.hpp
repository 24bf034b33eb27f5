#pragma once
// The service control manager's stand-in, query side: the configuration, state and process id of
// a named service, read from a service table kept in files under the platform root, so the
// installer, the service and the desktop program see the same services.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace platform {

inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;

// SERVICE_STATUS_PROCESS's current state values the callers tell apart.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceRunning = 4;

// What QueryServiceStatusEx (SC_STATUS_PROCESS_INFO) answers that callers use.
struct ServiceRunState {
  std::uint32_t state = kServiceStopped;
  std::uint32_t pid = 0;  // 0 unless running
  bool operator==(const ServiceRunState&) const = default;
};

// What QueryServiceConfigW answers that callers use so far.
struct ServiceConfig {
  std::string binary_path_name;  // the configured command line
  bool operator==(const ServiceConfig&) const = default;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The bytes the configuration of `name` takes (QueryServiceConfigW with no buffer):
  // the record and its texts in UTF-16. ERROR_SERVICE_DOES_NOT_EXIST for an unknown service.
  virtual std::expected<std::uint32_t, SysError> config_size(std::string_view name) = 0;
  // The configuration itself, read with a buffer of `buffer_size` bytes:
  // ERROR_INSUFFICIENT_BUFFER when it does not fit.
  virtual std::expected<ServiceConfig, SysError> query_config(std::string_view name, std::uint32_t buffer_size) = 0;
  // The state and process id of `name`; ERROR_SERVICE_DOES_NOT_EXIST for an unknown service.
  // Managers that track no states know no services.
  virtual std::expected<ServiceRunState, SysError> query_status(std::string_view name) {
    (void)name;
    return std::unexpected(SysError{kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."});
  }
};

struct ServiceTableOptions {
  std::uint32_t fail_queries_with = 0;  // test switch: every query fails with this code
};

// Q58_SCM_UNAVAILABLE=1 in the environment: the manager of for_platform_root() cannot be opened,
// every query failing with ERROR_ACCESS_DENIED as OpenSCManagerW does for a refused caller.
inline constexpr std::string_view kServiceManagerSwitch = "Q58_SCM_UNAVAILABLE";

// The table in <root>/services, one file per service (names compared without ASCII case).
class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(std::filesystem::path root, ServiceTableOptions options = {});
  static FileServiceManager for_platform_root();

  std::expected<std::uint32_t, SysError> config_size(std::string_view name) override;
  std::expected<ServiceConfig, SysError> query_config(std::string_view name, std::uint32_t buffer_size) override;
  // A service that starts after n polls answers start-pending (pid 0) to the first n queries.
  std::expected<ServiceRunState, SysError> query_status(std::string_view name) override;

 private:
  std::expected<ServiceConfig, SysError> load(std::string_view name) const;

  std::filesystem::path root_;
  ServiceTableOptions options_;
};

// Registers (or replaces) a service's entry in the table; tests and the install verb write here.
// A new service is stopped; a replaced one keeps its state.
std::expected<void, SysError> register_service_entry(const std::filesystem::path& root, std::string_view name,
                                                     const ServiceConfig& config);
// Sets the state of a registered service; with `polls_before_running` above 0 a running service
// answers start-pending to that many queries first. ERROR_SERVICE_DOES_NOT_EXIST when unknown.
std::expected<void, SysError> set_service_state(const std::filesystem::path& root, std::string_view name,
                                                ServiceRunState state, std::uint32_t polls_before_running = 0);
std::expected<void, SysError> remove_service_entry(const std::filesystem::path& root, std::string_view name);

// The size QueryServiceConfigW reports for a configuration: the 64-bit record (64 bytes), the
// command line and the display name (the service's name here) in UTF-16 with their zeros, and
// the empty group, dependency list and account texts.
std::uint32_t service_config_size(const ServiceConfig& config, std::string_view name);

}  // namespace platform
