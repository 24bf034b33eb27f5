#pragma once
// Event tracing's stand-in (the controller and consumer calls of a real-time trace session).
// Session names live as files under the platform root, so a session left by a run that crashed is
// found by the next run, as Windows keeps a session alive after its controller is gone. Events
// are fed by tests; consumers run in this process.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/firewall.hpp"
#include "platform/system/registry.hpp"

namespace platform {

inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorWmiInstanceNotFound = 4201;

inline constexpr std::uint32_t kEventTraceControlStop = 1;
inline constexpr std::uint32_t kEventControlCodeEnableProvider = 1;
inline constexpr std::uint32_t kEventTraceRealTimeMode = 0x100;
inline constexpr std::uint32_t kWnodeFlagTracedGuid = 0x00020000;
inline constexpr std::uint32_t kProcessTraceModeRealTime = 0x100;
inline constexpr std::uint32_t kProcessTraceModeEventRecord = 0x10000000;
inline constexpr std::uint64_t kInvalidProcessTraceHandle = ~std::uint64_t{0};

// EVENT_TRACE_PROPERTIES as the controller calls take it: the 120-byte record, then room for the
// session name. Offsets of the fields the callers set; every field is little-endian.
inline constexpr std::size_t kTracePropertiesSize = 120;
inline constexpr std::size_t kWnodeBufferSizeOffset = 0;
inline constexpr std::size_t kWnodeClientContextOffset = 40;
inline constexpr std::size_t kWnodeFlagsOffset = 44;
inline constexpr std::size_t kLogFileModeOffset = 64;
inline constexpr std::size_t kLogFileNameOffsetOffset = 112;
inline constexpr std::size_t kLoggerNameOffsetOffset = 116;

struct TraceProperties {
  std::vector<std::uint8_t> bytes;
  // The 32-bit field at `offset`; 0 past the end.
  std::uint32_t field(std::size_t offset) const;
  void set_field(std::size_t offset, std::uint32_t value);
  bool operator==(const TraceProperties&) const = default;
};

// EnableTraceEx2's arguments besides the session.
struct EnableParameters {
  Guid provider;
  std::uint32_t control_code = 0;
  std::uint8_t level = 0;
  std::uint64_t match_any = 0;
  std::uint64_t match_all = 0;
  std::uint32_t timeout_ms = 0;
  bool operator==(const EnableParameters&) const = default;
};

// What a consumer's callback sees of one event.
struct EventRecord {
  std::uint16_t id = 0;
  std::uint32_t process_id = 0;
  std::span<const std::uint8_t> user_data;
  void* user_context = nullptr;  // the Context of the consumer's log file
};
using EventRecordCallback = void (*)(const EventRecord&);

// EVENT_TRACE_LOGFILEW's members that a real-time consumer sets.
struct TraceLogFile {
  std::string logger_name;
  std::uint32_t process_trace_mode = 0;
  EventRecordCallback callback = nullptr;
  void* context = nullptr;
};

// The calls, answering Windows codes (0 for success) as the real ones do.
class EventTracing {
 public:
  virtual ~EventTracing() = default;
  // StartTraceW: ERROR_ALREADY_EXISTS when a session of that name runs, even one of another run.
  virtual std::uint32_t start_trace(std::uint64_t& handle, std::string_view name, TraceProperties& properties) = 0;
  // ControlTraceW: by handle, or by name when the handle is 0.
  virtual std::uint32_t control_trace(std::uint64_t handle, std::string_view name, TraceProperties& properties,
                                      std::uint32_t control_code) = 0;
  // EnableTraceEx2.
  virtual std::uint32_t enable_trace(std::uint64_t handle, const EnableParameters& parameters) = 0;
  // OpenTraceW: kInvalidProcessTraceHandle on failure.
  virtual std::uint64_t open_trace(const TraceLogFile& log_file) = 0;
  // ProcessTrace over one handle: delivers events until the session stops.
  virtual std::uint32_t process_trace(std::uint64_t handle) = 0;
  // CloseTrace.
  virtual std::uint32_t close_trace(std::uint64_t handle) = 0;
};

// One call as the stand-in saw it.
struct TraceCall {
  std::string call;  // "StartTrace", "ControlTrace", "EnableTraceEx2", "OpenTrace", "CloseTrace"
  std::uint64_t handle = 0;
  std::string name;
  TraceProperties properties;  // as passed to the controller calls
  std::uint32_t control_code = 0;
  std::optional<EnableParameters> enable;
  std::uint32_t process_trace_mode = 0;
  std::uint32_t result = 0;
};

struct EventTraceFaults {
  std::uint32_t start_fails_with = 0;   // every StartTrace answers this code
  std::uint32_t enable_fails_with = 0;  // every EnableTraceEx2 answers this code
  bool open_fails = false;              // every OpenTrace answers the invalid handle
};

// An event as tests feed it.
struct FedEvent {
  std::uint16_t id = 0;
  std::uint32_t process_id = 0;
  std::vector<std::uint8_t> user_data;
};

// Sessions by name in <root>/etw; consumers and events in this process.
class EventTraceStandIn final : public EventTracing {
 public:
  explicit EventTraceStandIn(std::filesystem::path root);
  ~EventTraceStandIn() override;
  EventTraceStandIn(const EventTraceStandIn&) = delete;
  EventTraceStandIn& operator=(const EventTraceStandIn&) = delete;

  std::uint32_t start_trace(std::uint64_t& handle, std::string_view name, TraceProperties& properties) override;
  std::uint32_t control_trace(std::uint64_t handle, std::string_view name, TraceProperties& properties,
                              std::uint32_t control_code) override;
  std::uint32_t enable_trace(std::uint64_t handle, const EnableParameters& parameters) override;
  std::uint64_t open_trace(const TraceLogFile& log_file) override;
  std::uint32_t process_trace(std::uint64_t handle) override;
  std::uint32_t close_trace(std::uint64_t handle) override;

  void set_faults(EventTraceFaults faults);
  std::vector<TraceCall> calls() const;
  // True while a session of that name exists, whichever run started it.
  bool session_exists(std::string_view name) const;
  // A session of that name as a run that crashed leaves it.
  void leave_session(std::string_view name);
  // Hands the event to the consumers processing the session and waits until each has handled it;
  // false when no consumer processes the session within `wait`.
  bool feed(std::string_view session, const FedEvent& event,
            std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Image paths of fake process ids; other ids are looked up in /proc.
  void set_image_path(std::uint32_t pid, std::optional<std::string> path);
  // None for a fake id set to none, or a process that cannot be read. Counts the lookups per id.
  std::optional<std::string> image_path(std::uint32_t pid);
  int image_lookups(std::uint32_t pid) const;

 private:
  struct Session;
  struct Consumer;
  struct Shared;
  std::filesystem::path dir_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
