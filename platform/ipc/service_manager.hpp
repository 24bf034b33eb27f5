#pragma once
// The service control manager's stand-in, query side: the configuration, state and process id of
// a named service, read from a service table kept in files under the platform root, so the
// installer, the service and the desktop program see the same services.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "platform/system/registry.hpp"

namespace platform {

inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;

// SERVICE_STATUS_PROCESS's current state values the callers tell apart.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// The error codes of the control side, as the service control manager answers them.
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;

// Access rights of the manager and of a service.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kServiceDelete = 0x10000;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// Controls and what a service may accept.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kAcceptStop = 0x01;
inline constexpr std::uint32_t kAcceptShutdown = 0x04;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;

// The one buffer the system check enumerates into.
inline constexpr std::size_t kEnumServicesBuffer = 262'144;

inline constexpr std::uint32_t kActionNone = 0;
inline constexpr std::uint32_t kActionRestart = 1;

// What QueryServiceStatusEx (SC_STATUS_PROCESS_INFO) answers that callers use.
struct ServiceRunState {
  std::uint32_t state = kServiceStopped;
  std::uint32_t pid = 0;  // 0 unless running
  bool operator==(const ServiceRunState&) const = default;
};

// What QueryServiceStatusEx answers in full.
struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;  // milliseconds
  std::uint32_t pid = 0;        // 0 unless the process runs
  bool operator==(const ServiceStatus&) const = default;
};

// A status as the table stores it and the supervisor answers with it; missing members read as
// their defaults, a member of the wrong type or a value that is not an object as none.
json::Value status_to_json(const ServiceStatus& status);
std::optional<ServiceStatus> status_from_json(const json::Value& v);

// What CreateServiceW and ChangeServiceConfigW set.
struct ServiceRegistration {
  std::string display_name;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string binary_path_name;           // the command line the supervisor runs
  std::vector<std::string> dependencies;  // service names
  std::optional<std::string> account;     // none: LocalSystem
  bool operator==(const ServiceRegistration&) const = default;
};

struct FailureAction {
  std::uint32_t type = kActionNone;
  std::uint32_t delay_ms = 0;
  bool operator==(const FailureAction&) const = default;
};

// SERVICE_FAILURE_ACTIONS.
struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::optional<std::string> reboot_message;
  std::optional<std::string> command;
  std::vector<FailureAction> actions;
  bool operator==(const FailureActions&) const = default;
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
    return std::unexpected(
        SysError{kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."});
  }
};

// One call of EnumServicesStatusExW (SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE): the
// entries it returned and the resume handle for the next call; `more` when the call failed with
// ERROR_MORE_DATA (kErrorMoreData) and another call from `resume` returns the rest.
struct ServiceEnumBatch {
  std::vector<std::string> names;
  std::uint32_t resume = 0;
  bool more = false;
  bool operator==(const ServiceEnumBatch&) const = default;
};

// Handles of the control side: what was opened, with which rights. Every call checks the rights
// the real call needs and answers ERROR_ACCESS_DENIED without them.
struct ManagerHandle {
  std::uint32_t access = 0;
};
struct ServiceHandle {
  std::string name;
  std::uint32_t access = 0;
};

// The control side of the same table: registration, start, controls and deletion. Starts and
// controls go to the supervisor process (platform/ipc/service_supervisor), which runs the services;
// without one, they fail with ERROR_SERVICE_REQUEST_TIMEOUT.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual std::expected<ManagerHandle, SysError> open_manager(std::uint32_t access) = 0;
  // ERROR_SERVICE_DOES_NOT_EXIST for an unknown service.
  virtual std::expected<ServiceHandle, SysError> open_service(const ManagerHandle& manager, std::string_view name,
                                                              std::uint32_t access) = 0;
  // ERROR_SERVICE_EXISTS when the name is taken.
  virtual std::expected<ServiceHandle, SysError> create_service(const ManagerHandle& manager, std::string_view name,
                                                                std::uint32_t access,
                                                                const ServiceRegistration& registration) = 0;
  virtual std::expected<void, SysError> change_config(const ServiceHandle& service,
                                                      const ServiceRegistration& registration) = 0;
  virtual std::expected<void, SysError> set_description(const ServiceHandle& service, std::string_view text) = 0;
  virtual std::expected<void, SysError> set_failure_actions(const ServiceHandle& service,
                                                            const FailureActions& actions) = 0;
  virtual std::expected<void, SysError> set_failure_actions_flag(const ServiceHandle& service, bool on) = 0;
  // ERROR_SERVICE_ALREADY_RUNNING when it runs.
  virtual std::expected<void, SysError> start_service(const ServiceHandle& service) = 0;
  // A control with its event (SESSIONCHANGE: the event type and the session id). Answers the
  // status after the handler ran; the handler's own error code fails the call.
  virtual std::expected<ServiceStatus, SysError> control_service(const ServiceHandle& service, std::uint32_t control,
                                                                 std::uint32_t event_type = 0,
                                                                 std::uint32_t session_id = 0) = 0;
  virtual std::expected<ServiceStatus, SysError> query_status_ex(const ServiceHandle& service) = 0;
  // A stopped service goes at once; a running one when it stops.
  virtual std::expected<void, SysError> delete_service(const ServiceHandle& service) = 0;
  // The active (not stopped) Win32 services from the resume handle on, as many as a buffer of
  // `buffer_bytes` holds; needs SC_MANAGER_ENUMERATE_SERVICE.
  virtual std::expected<ServiceEnumBatch, SysError> enum_active_services(const ManagerHandle& manager,
                                                                         std::uint32_t resume,
                                                                         std::size_t buffer_bytes) = 0;
};

// Everything the table keeps of one service, for the supervisor and for tests.
struct ServiceEntry {
  std::string name;
  ServiceRegistration registration;
  std::string description;
  FailureActions failure_actions;
  bool failure_actions_on_non_crash = false;
  bool marked_for_delete = false;
  ServiceStatus status;
};

// The entry of `name`; ERROR_SERVICE_DOES_NOT_EXIST when there is none.
std::expected<ServiceEntry, SysError> read_service_entry(const std::filesystem::path& root, std::string_view name);
// Every entry of the table, in no particular order.
std::vector<ServiceEntry> list_service_entries(const std::filesystem::path& root);
// Replaces the status of an entry (the supervisor's reports). A stopped entry marked for
// deletion goes. ERROR_SERVICE_DOES_NOT_EXIST when unknown.
std::expected<void, SysError> store_service_status(const std::filesystem::path& root, std::string_view name,
                                                   const ServiceStatus& status);

// Where the supervisor of a platform root listens.
std::filesystem::path supervisor_socket(const std::filesystem::path& root);

struct ServiceTableOptions {
  // Test switch: every query fails with this code (0: queries work). ERROR_ACCESS_DENIED stands
  // for a manager that cannot be opened, as OpenSCManagerW answers a refused caller.
  std::uint32_t fail_queries_with = 0;
  // Test switch: an enumeration call returns at most this many entries (0: what its buffer holds).
  std::size_t enum_batch = 0;
};

// The table in <root>/services, one file per service (names compared without ASCII case).
class FileServiceManager final : public ServiceManager, public ServiceControl {
 public:
  explicit FileServiceManager(std::filesystem::path root, ServiceTableOptions options = {});
  // The machine's table, under platform_root().
  static FileServiceManager for_platform_root(ServiceTableOptions options = {});

  std::expected<std::uint32_t, SysError> config_size(std::string_view name) override;
  std::expected<ServiceConfig, SysError> query_config(std::string_view name, std::uint32_t buffer_size) override;
  // A service that starts after n polls answers start-pending (pid 0) to the first n queries.
  std::expected<ServiceRunState, SysError> query_status(std::string_view name) override;

  std::expected<ManagerHandle, SysError> open_manager(std::uint32_t access) override;
  std::expected<ServiceHandle, SysError> open_service(const ManagerHandle& manager, std::string_view name,
                                                      std::uint32_t access) override;
  std::expected<ServiceHandle, SysError> create_service(const ManagerHandle& manager, std::string_view name,
                                                        std::uint32_t access,
                                                        const ServiceRegistration& registration) override;
  std::expected<void, SysError> change_config(const ServiceHandle& service,
                                              const ServiceRegistration& registration) override;
  std::expected<void, SysError> set_description(const ServiceHandle& service, std::string_view text) override;
  std::expected<void, SysError> set_failure_actions(const ServiceHandle& service,
                                                    const FailureActions& actions) override;
  std::expected<void, SysError> set_failure_actions_flag(const ServiceHandle& service, bool on) override;
  std::expected<void, SysError> start_service(const ServiceHandle& service) override;
  std::expected<ServiceStatus, SysError> control_service(const ServiceHandle& service, std::uint32_t control,
                                                         std::uint32_t event_type, std::uint32_t session_id) override;
  std::expected<ServiceStatus, SysError> query_status_ex(const ServiceHandle& service) override;
  std::expected<void, SysError> delete_service(const ServiceHandle& service) override;
  // In name order (without ASCII case); the resume handle counts the entries already returned.
  // Each entry takes ENUM_SERVICE_STATUS_PROCESSW's 56 bytes and its name twice (service and
  // display name) in UTF-16 with their zeros. On Linux the table holds only the services tests or
  // our own install put there: the machine's own daemons are no Windows services.
  std::expected<ServiceEnumBatch, SysError> enum_active_services(const ManagerHandle& manager, std::uint32_t resume,
                                                                 std::size_t buffer_bytes) override;

  const std::filesystem::path& root() const { return root_; }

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
