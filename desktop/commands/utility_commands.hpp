#pragma once
// The commands that measure or check something for the user (a DNS server, rule entries, pings,
// process figures) and the task that follows a switch of the active subscription.
#include <string>
#include <vector>

#include "desktop/measurements/command_neighbours.hpp"
#include "desktop/measurements/process_stats.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace json {
class Writer;
}

namespace commands {

// {"app":…,"core":…,"open":…,"geoBytes":…,"startedAt":…,"nextRefreshAt":…}
void write_stats_snapshot(json::Writer& out, const measurements::StatsSample& stats);

// Parses the server (as a direct one when `direct`); a refusal answers the parser's code with an
// empty message. Without `direct` the answer is null and nothing is sent; with it, the query's
// milliseconds (at least 1) or "dns_no_answer" with the failure's text.
runtime::Task<invoke::Answer> test_dns(state::Context ctx, std::string address, bool direct);
// The entries that are neither blank nor comments and do not parse, then those naming a geodata
// code the settings' engine lacks.
runtime::Task<invoke::Answer> validate_rules(state::Context ctx, std::vector<std::string> entries);
// Pings one location (an unknown id pings nothing) or the whole list; both answer the whole table.
runtime::Task<invoke::Answer> ping_node(state::Context ctx, std::string id);
runtime::Task<invoke::Answer> ping_all(state::Context ctx);
// The figures, measured on the blocking pool; "internal" with the failure's text when that job
// fails.
runtime::Task<invoke::Answer> stats_snapshot(state::Context ctx);

}  // namespace commands

namespace commands {

// Refreshes the active key through the neighbours' refresh, pinging after; the outcome is nobody's
// to report.
runtime::Task<void> refresh_active(state::Context ctx);

// After switch_subscription made another key active: with `reconnect`, connect and then refresh
// (pinging after) when the new key already had content (`connect_first`), else refresh and then
// connect; without it only refresh. Every outcome is ignored.
runtime::Task<void> switch_follow_up(state::Context ctx, bool reconnect, bool connect_first);

}  // namespace commands
