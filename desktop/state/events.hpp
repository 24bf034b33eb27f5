#pragma once
// The events the program sends the interface: their names, the traffic record, and the small
// emitters other modules call. Every payload is compact JSON with its record's keys in order;
// every emitter ignores a refused emission (the next event or the snapshot carries the state);
// those that go through a handle cell send nothing while it is empty (the program's, before set-up fills it).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "desktop/state/lib.hpp"

namespace events {

inline constexpr std::string_view kWindowVisible = "window-visible";
inline constexpr std::string_view kPings = "pings";
inline constexpr std::string_view kPinging = "pinging";
inline constexpr std::string_view kPingResult = "ping-result";
inline constexpr std::string_view kPingHistory = "ping-history";
inline constexpr std::string_view kTraffic = "traffic";
inline constexpr std::string_view kConnection = "connection";
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kDnsSwitched = "dns-switched";
inline constexpr std::string_view kToastKey = "toast-key";
inline constexpr std::string_view kToastVars = "toast-vars";
inline constexpr std::string_view kProfile = "profile";
inline constexpr std::string_view kSubscriptions = "subscriptions";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kSpeedDiagProgress = "speed-diag-progress";
inline constexpr std::string_view kUpdateProgress = "update-progress";
inline constexpr std::string_view kUpdateAvailable = "update-available";
inline constexpr std::string_view kStatusFeed = "status-feed";
inline constexpr std::string_view kExpiryReminder = "expiry-reminder";
inline constexpr std::string_view kDeepLinkImport = "deep-link-import";

// Every event the program emits.
inline constexpr std::array kAll = {
    kWindowVisible, kPings,          kPingResult,    kPinging,           kPingHistory,    kTraffic,
    kConnection,    kService,        kDnsSwitched,   kToastKey,          kToastVars,      kProfile,
    kSubscriptions, kSettings,       kLog,           kSpeedDiagProgress, kUpdateProgress, kUpdateAvailable,
    kStatusFeed,    kExpiryReminder, kDeepLinkImport};

// The one event the program listens to without emitting it: the deep-link plug-in's new URL.
inline constexpr std::string_view kDeepLinkNewUrl = "deep-link://new-url";

}  // namespace events

namespace events {

// The payload of "traffic": rates in bytes per second, totals in bytes since the connection
// started.
struct TrafficRate {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t totalUp = 0;
  std::uint64_t totalDown = 0;
  std::uint64_t directUp = 0;  // traffic routed around the tunnel
  std::uint64_t directDown = 0;
  bool operator==(const TrafficRate&) const = default;
};

// {"up":…,"down":…,"totalUp":…,"totalDown":…,"directUp":…,"directDown":…}, compact.
void serialize_traffic_rate(json::Writer& out, const TrafficRate& rate);

// Emits "traffic" through `cell`; nothing while it is empty.
void emit_traffic(const TrafficRate& rate, const lib::AppHandleCell& cell);

}  // namespace events

namespace events {

// Emits `event` with `text` as a JSON string; answers the emission's result.
std::expected<void, lib::HandleError> emit_text_event(lib::AppHandle& handle, std::string_view event,
                                                      std::string_view text);

// Emits "toast-key" with [key, detail]: always two strings, the detail possibly empty.
void emit_toast_key(std::string_view key, std::string_view detail, const lib::AppHandleCell& cell);
// Emits "toast-vars" with [key, vars]; `vars` is the object of the key's text variables, written
// with its members in byte order.
void emit_toast_vars(std::string_view key, const json::Value& vars, const lib::AppHandleCell& cell);

}  // namespace events
