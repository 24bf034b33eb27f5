/*
 * Builds the properties block for the trace controller calls and ends a session together with its
 * consumer thread. The order is fixed: stop first, then join, because the consumer's blocking call
 * returns only when the session stops. stop_dns_trace does this on request, and the DnsTrace
 * destructor does it for a trace dropped while still running.
 */
#include "service/state/dns_trace_session.hpp"

#include <utility>

#include "core/base/text.hpp"
#include "platform/system/process.hpp"

namespace svc_state {

DnsTrace::DnsTrace(std::string name, std::uint64_t handle, std::thread consumer,
                   std::shared_ptr<platform::EventTracing> tracing)
    : name(std::move(name)), handle(handle), consumer(std::move(consumer)), tracing(std::move(tracing)) {}

// A trace that was moved from or already stopped has no joinable thread, so its session is not
// stopped a second time.
DnsTrace::~DnsTrace() {
  if (!consumer.joinable()) return;
  platform::TraceProperties properties = trace_properties(name);
  tracing->control_trace(handle, {}, properties, platform::kEventTraceControlStop);
  consumer.join();
}

std::optional<std::string> SystemProcessImages::image_path(std::uint32_t pid) {
  return platform::process_image_path(pid);
}

platform::TraceProperties trace_properties(std::string_view name) {
  platform::TraceProperties p;
  // Leaves zeroed room behind the fixed part for the name in UTF-16 with its NUL: "Q58VPN-dns" has
  // 10 units, so 2 * (10 + 1) = 22 bytes.
  p.bytes.assign(platform::kTracePropertiesSize + 2 * (text::utf16_length(name) + 1), 0);
  p.set_field(platform::kWnodeBufferSizeOffset, static_cast<std::uint32_t>(p.bytes.size()));
  p.set_field(platform::kWnodeClientContextOffset, kClientContextQpc);
  p.set_field(platform::kWnodeFlagsOffset, platform::kWnodeFlagTracedGuid);
  p.set_field(platform::kLogFileModeOffset, platform::kEventTraceRealTimeMode);
  p.set_field(platform::kLoggerNameOffsetOffset, static_cast<std::uint32_t>(platform::kTracePropertiesSize));
  p.set_field(platform::kLogFileNameOffsetOffset, 0);
  return p;
}

void stop_dns_trace(DnsTrace trace) {
  platform::TraceProperties properties = trace_properties(trace.name);
  trace.tracing->control_trace(trace.handle, {}, properties, platform::kEventTraceControlStop);
  if (trace.consumer.joinable()) trace.consumer.join();
}

void stop_stale_trace(platform::EventTracing& tracing, std::string_view name) {
  platform::TraceProperties properties = trace_properties(name);
  tracing.control_trace(0, name, properties, platform::kEventTraceControlStop);
}

}  // namespace svc_state
