#pragma once
// The DNS trace's event-tracing session as the service holds it: the session's name, the
// properties block of every controller call, and the record in the service's slot whose drop
// stops the session.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/system/event_trace.hpp"

namespace svc_state {

inline constexpr std::string_view kTraceSessionName = "Q58VPN-dns";
// Query-performance-counter time stamps.
inline constexpr std::uint32_t kClientContextQpc = 1;

// How the trace finds the image path of a process id.
class ProcessImages {
 public:
  virtual ~ProcessImages() = default;
  // None when the process is gone or cannot be read.
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
};

// The system's: QueryFullProcessImageNameW's stand-in.
class SystemProcessImages final : public ProcessImages {
 public:
  std::optional<std::string> image_path(std::uint32_t pid) override;
};

// The trace in the service's slot. Dropping a running one stops its session and waits for its
// consumer, so the service can never leave a thread blocked in the consumer call.
struct DnsTrace {
  std::string name;
  std::uint64_t handle = 0;
  std::thread consumer;
  std::shared_ptr<platform::EventTracing> tracing;

  DnsTrace(std::string name, std::uint64_t handle, std::thread consumer,
           std::shared_ptr<platform::EventTracing> tracing);
  DnsTrace(DnsTrace&&) = default;
  DnsTrace& operator=(DnsTrace&&) = delete;
  ~DnsTrace();
};

// A fresh properties block for a controller call on the named session.
platform::TraceProperties trace_properties(std::string_view name);

// Stops the session by its handle and waits for the consumer thread.
void stop_dns_trace(DnsTrace trace);
// Stops a session of that name left by another run; the result does not matter.
void stop_stale_trace(platform::EventTracing& tracing, std::string_view name);

}  // namespace svc_state
