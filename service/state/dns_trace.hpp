#pragma once
// The names that bypassed applications resolve through the system's DNS client. Programs with
// their own resolver are matched by process in the TUN configuration; lookups made for a program
// by the DNS client are seen only in the client's query events, so the service follows them in a
// trace session of its own and keeps the names asked for by bypassed programs alone in a rule
// set, which sing-box reads for its direct DNS rule. Without the trace the tunnel works on; only
// those lookups then go to the remote server.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/model/options.hpp"
#include "platform/base/clock.hpp"
#include "platform/system/event_trace.hpp"
#include "service/state/dns_trace_session.hpp"

namespace svc_state {
struct ServiceState;
}

namespace svc_state {

// Writes the "direct-apps-names" rule set (placeholder for no names) to `path`, created or
// truncated; the error of the write, if any.
std::expected<void, std::error_code> direct_apps_rule_set(const std::filesystem::path& path,
                                                          const std::vector<std::string>& names);

inline constexpr std::string_view kNamesFile = "direct-dns-names.json";
// Microsoft-Windows-DNS-Client, and its query event.
inline constexpr platform::Guid kDnsClientProvider = {
    0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};
inline constexpr std::uint16_t kDnsQueryEvent = 3006;
inline constexpr std::uint8_t kLevelInformation = 4;

inline constexpr std::size_t kMaxNames = 2000;
inline constexpr std::int64_t kNameLifetimeMs = 1'800'000;
inline constexpr std::int64_t kProcessVerdictMs = 60'000;
inline constexpr std::size_t kMaxNameChars = 253;

// "DNS of bypassed apps: ETW unavailable (<error>), only apps with their own resolver get direct DNS"
std::string unavailable_line(std::string_view error);

// What the preparation hands to the trace start.
struct DnsTraceSpec {
  std::vector<std::string> apps;
  std::filesystem::path names_file;
};

// The names table: a name's last query and whether a program that is not bypassed asked for it
// (then it stays off the list until it expires). `by_age` orders the names by their last query
// (the clock never goes back, so a running number orders them as their times do, ties included),
// and expiry and eviction take from its front instead of walking the table on every event.
struct NameEntry {
  std::int64_t last_seen_ms = 0;
  std::uint64_t order = 0;  // the key in by_age
  bool asked_by_other = false;
};
struct NamesTable {
  std::unordered_map<std::string, NameEntry> entries;
  std::map<std::uint64_t, std::string> by_age;
  std::uint64_t next_order = 0;
};

// Whether a process id is a bypassed program, as decided at a time.
struct ProcessVerdict {
  bool bypassed = false;
  std::int64_t decided_ms = 0;
};

// Owned by the consumer thread and handed to every event.
struct DnsTraceContext {
  std::vector<std::string> apps;
  std::filesystem::path names_file;
  std::shared_ptr<const platform::Clock> clock;
  std::shared_ptr<ProcessImages> images;
  guarded::Guarded<NamesTable> names;
  guarded::Guarded<std::unordered_map<std::uint32_t, ProcessVerdict>> processes;
};

// The query name at the start of an event's user data: UTF-16LE up to a NUL or the end, invalid
// units replaced; empty below two bytes.
std::string read_query_name(std::span<const std::uint8_t> user_data);
// Trimmed, trailing dots removed, ASCII lower case; none unless at most 253 characters with a dot,
// of ASCII letters, digits, "-", "." and "_" only.
std::optional<std::string> normalize_query_name(std::string_view name);

// Starts the session, its provider and the consumer thread "dns-etw", and puts the trace in the
// slot. Failures are logged and leave no session; the start request's answer does not change.
void start_dns_trace(ServiceState& state, DnsTraceSpec spec);
// The consumer thread's body: processes the session's events until it stops.
void etw_consumer(std::shared_ptr<platform::EventTracing> tracing, std::string name,
                  std::unique_ptr<DnsTraceContext> context);
// The consumer's callback; the record's user context is the DnsTraceContext.
void on_dns_event(const platform::EventRecord& record);

// The DNS side of a start_tun, before the TUN configuration is built. A received
// `directDnsNames` is always cleared: sing-box runs as LocalSystem and would read any file the
// client named. With split mode bypass, applications and a direct DNS server, the run folder gets
// the names file with the placeholder, `directDnsNames` names it, and what the trace needs comes
// back; otherwise (or when the folder or the file cannot be prepared) none.
std::optional<DnsTraceSpec> prepare_dns_trace(ServiceState& state, options::TunOptions& options);

// Takes the trace out of its slot and stops it; when there was one, deletes the names file.
void clear_dns_trace(ServiceState& state);

}  // namespace svc_state
