/*
 * Defines the values a verdict is built from, and how they are spelled in JSON. Each enum has a
 * name table in enumerator order and a names_of overload that picks the table by argument type.
 * The field table then ties the struct's members to their JSON keys, and verdict_json writes a
 * verdict through it.
 */
#pragma once
// The speed diagnosis's verdict: one primary explanation, the findings and the suggested actions,
// from the measurements of one run alone (no clock, no input or output).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "core/checks/speed_measurements.hpp"

namespace speedtest {

// In the order the log and the interface's tables number them.
enum class Primary : std::uint8_t {
  local_network,
  no_internet,
  provider_slow,
  server_route,
  server_overloaded,
  vpn_unreachable,
  dns_slow,
  tcp_window_capped,
  inconclusive,
  all_good,
};
// Position n names the enumerator with value n, so an enumerator added, removed or moved above
// needs the same change here.
inline constexpr std::string_view kPrimaryNames[] = {
    "local_network",   "no_internet", "provider_slow",     "server_route", "server_overloaded",
    "vpn_unreachable", "dns_slow",    "tcp_window_capped", "inconclusive", "all_good"};
// The argument's value is ignored; its type alone selects the overload, so the result is the whole
// table and not one name.
constexpr std::span<const std::string_view> names_of(Primary) { return kPrimaryNames; }

enum class Note : std::uint8_t {
  not_connected,
  gateway_silent,
  no_gateway,
  internet_loss,
  internet_latency,
  direct_slow,
  server_far,
  server_loss,
  server_jitter,
  tunnel_slow,
  dns_direct_slow,
  dns_direct_failed,
  dns_system_slow,
  dns_system_failed,
  vpn_faster,
  different_hosts,
  download_failed,
  tun_latency_unmeasured,
  // Shares its name with a Primary value and is added only when that value was not chosen as the
  // primary.
  tcp_window_capped,
  tcp_window_policy,
};
inline constexpr std::string_view kNoteNames[] = {"not_connected",     "gateway_silent",    "no_gateway",
                                                  "internet_loss",     "internet_latency",  "direct_slow",
                                                  "server_far",        "server_loss",       "server_jitter",
                                                  "tunnel_slow",       "dns_direct_slow",   "dns_direct_failed",
                                                  "dns_system_slow",   "dns_system_failed", "vpn_faster",
                                                  "different_hosts",   "download_failed",   "tun_latency_unmeasured",
                                                  "tcp_window_capped", "tcp_window_policy"};
constexpr std::span<const std::string_view> names_of(Note) { return kNoteNames; }

enum class Action : std::uint8_t {
  other_location,
  change_direct_dns,
  change_remote_dns,
  reconnect,
  connect,
  fix_tcp_tuning,
};
// Must stay in step with Action, like the other two name tables with their enums.
inline constexpr std::string_view kActionNames[] = {"other_location", "change_direct_dns", "change_remote_dns",
                                                    "reconnect",      "connect",           "fix_tcp_tuning"};
constexpr std::span<const std::string_view> names_of(Action) { return kActionNames; }

struct SpeedVerdict {
  // speed_verdict replaces this default in its result, where inconclusive means that no earlier
  // rule matched and neither download gave a speed.
  Primary primary = Primary::inconclusive;
  std::vector<Note> notes;      // in rule order, each at most once
  std::vector<Action> actions;  // first-added order, no repeats
  bool operator==(const SpeedVerdict&) const = default;
};

// All three members are marked required; empty lists are valid values for notes and actions.
inline constexpr auto kSpeedVerdictFields =
    fields::table("SpeedVerdict", fields::member<&SpeedVerdict::primary>("primary", json::Presence::required),
                  fields::member<&SpeedVerdict::notes>("notes", json::Presence::required),
                  fields::member<&SpeedVerdict::actions>("actions", json::Presence::required));

// Depends on its argument alone, so equal measurements give equal verdicts, which operator== can
// compare.
SpeedVerdict speed_verdict(const SpeedMeasurements& m);

std::string verdict_json(const SpeedVerdict& v);

}  // namespace speedtest
