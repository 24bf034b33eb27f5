#pragma once
// The contract's records of what this folder writes for the interface (the profile view, the
// subscription list, log entries, the status feed, the traffic rate) and the payload type of each
// event the program sends.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "desktop/model/contract.hpp"
#include "desktop/state/events.hpp"

namespace state_contract {

struct Payload {
  std::string_view event;
  std::string_view type;
};

// One row per event of events::kAll; types name records of the whole contract.
inline constexpr Payload kPayloads[] = {
    {events::kWindowVisible, "boolean"},
    {events::kPings, "PingTable"},
    // [id, delay] or [id, delay, still pinging]
    {events::kPingResult, "[string, number | null] | [string, number | null, boolean]"},
    {events::kPinging, "string[]"},
    {events::kPingHistory, "PingHistory"},
    {events::kTraffic, "TrafficRate"},
    {events::kConnection, "ConnectionStatus"},
    {events::kService, "ServiceStatus"},
    {events::kDnsSwitched, "string"},
    // [key, detail]: the detail possibly empty
    {events::kToastKey, "[string, string]"},
    // [key, the key's text variables]
    {events::kToastVars, "[string, Record<string, string | number>]"},
    {events::kProfile, "ProfileView | null"},
    {events::kSubscriptions, "SubscriptionSummary[]"},
    {events::kSettings, "Settings"},
    {events::kLog, "LogEntry"},
    {events::kSpeedDiagProgress, "SpeedDiagProgress"},
    {events::kUpdateProgress, "UpdateProgress"},
    {events::kUpdateAvailable, "UpdateInfo | null"},
    {events::kStatusFeed, "FeedItem[]"},
    // the days left before the subscription expires
    {events::kExpiryReminder, "number"},
    {events::kDeepLinkImport, "string"},
};

// The payload type of `event`; empty for a name without a row.
constexpr std::string_view payload_type(std::string_view event) {
  for (const Payload& p : kPayloads)
    if (p.event == event) return p.type;
  return {};
}

static_assert(std::size(kPayloads) == events::kAll.size() &&
                  [] {
                    for (std::string_view name : events::kAll)
                      if (payload_type(name).empty()) return false;
                    return true;
                  }(),
              "every event has one payload row");

std::vector<contract::Record> records();
std::vector<contract::Alias> aliases();
std::vector<contract::Event> events();

}  // namespace state_contract
