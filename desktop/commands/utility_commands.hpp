#pragma once
// The commands that measure or check something for the user (a DNS server, rule entries, pings,
// process figures), the task that follows a switch of the active subscription, and what they and
// the snapshot need of their neighbours.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model/profile.hpp"
#include "core/routing/dns.hpp"
#include "desktop/measurements/process_stats.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace json {
class Writer;
}

namespace commands {

// Location id to its latest delay in milliseconds; none when its last ping failed.
using LatencyMap = std::map<std::string, std::optional<std::uint32_t>>;

// {"app":…,"core":…,"open":…,"geoBytes":…,"startedAt":…,"nextRefreshAt":…}
void write_stats_snapshot(json::Writer& out, const StatsSample& stats);

// What the snapshot and these commands call outside the command layer, until (and after) those
// subsystems land. The program registers one with the application handle; tests register recording
// ones. Each empty member says what happens without it.
struct CommandNeighbours {
  // The process runs with administrator rights. Empty: false.
  std::function<bool()> elevated;
  // The token is a limited administrator token or cannot be read. Empty: false.
  std::function<bool()> token_is_limited;
  // One timed query against the server, sent from this machine: milliseconds, or the failure's
  // text ("bad_response", ...). Empty: the failure "not available".
  std::function<boost::asio::awaitable<std::expected<std::uint32_t, std::string>>(dns::DnsServer)> time_dns_query;
  // Pings the locations of the list (none: the whole active list) and answers the whole current
  // table. Empty: the current table, nothing pinged.
  std::function<boost::asio::awaitable<LatencyMap>(std::shared_ptr<lib::AppHandle>,
                                                   std::optional<std::vector<std::string>> ids)>
      ping_locations;
  // Blocking: the process and connection figures; the program's runs engine_process_stats.
  // Empty: figures_without_sampler.
  std::function<StatsSample()> engine_process_stats;
  // The subscription refresh: `link` none refreshes the active subscription's own link; with
  // `ping_after` it pings after a success. Empty: nothing is refreshed.
  std::function<boost::asio::awaitable<std::expected<void, CommandError>>(
      std::shared_ptr<lib::AppHandle>, std::optional<std::string> link, bool ping_after)>
      run_subscription_refresh;
};

// The program's: elevation as the platform records it and the token check over the platform's
// registry; the other members wait for their subsystems.
std::shared_ptr<CommandNeighbours> program_command_neighbours();

// The neighbours of the context's handle; none before they were registered.
std::shared_ptr<CommandNeighbours> command_neighbours(const Context& ctx);

// When the automatic refresh next runs: only with automatic refresh on, a subscription link set
// and the active subscription fetched (`fetchedAt` above 0); then `fetchedAt` plus the settings'
// interval, else the provider's, else 12 hours, 0 counting as 1 and at most 168.
std::optional<std::int64_t> next_refresh_at(const settings::Settings& settings, const Profile& active);

// The answer of an unregistered or empty engine_process_stats, and the part of the real one that
// needs no sampling: the process start time (`now_ms`
// when it was never set) and the next refresh from the state's settings and profile; no process
// or connection figures.
StatsSample figures_without_sampler(const state::AppState* app, std::int64_t now_ms);

// Parses the server (as a direct one when `direct`); a refusal answers the parser's code with an
// empty message. Without `direct` the answer is null and nothing is sent; with it, the query's
// milliseconds (at least 1) or "dns_no_answer" with the failure's text.
runtime::Task<Answer> test_dns(Context ctx, std::string address, bool direct);
// The entries that are neither blank nor comments and do not parse, then those naming a geodata
// code the settings' engine lacks.
runtime::Task<Answer> validate_rules(Context ctx, std::vector<std::string> entries);
// Pings one location (an unknown id pings nothing) or the whole list; both answer the whole table.
runtime::Task<Answer> ping_node(Context ctx, std::string id);
runtime::Task<Answer> ping_all(Context ctx);
// The figures, measured on the blocking pool; "internal" with the failure's text when that job
// fails.
runtime::Task<Answer> stats_snapshot(Context ctx);

}  // namespace commands

namespace profiles {

// Refreshes the active key through the neighbours' refresh, pinging after; the outcome is nobody's
// to report.
runtime::Task<void> refresh_active(commands::Context ctx);

// After switch_subscription made another key active: with `reconnect`, connect and then refresh
// (pinging after) when the new key already had content (`connect_first`), else refresh and then
// connect; without it only refresh. Every outcome is ignored.
runtime::Task<void> switch_follow_up(commands::Context ctx, bool reconnect, bool connect_first);

}  // namespace profiles
