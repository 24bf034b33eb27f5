/*
 * Carries out the DNS test, rule validation, location pings and process statistics, and the
 * refresh and reconnect steps that follow a switch of key. The commands take their probes or
 * rounds from the context, await one job and write its result as JSON, with a reduced answer or an
 * error when the helper is not registered. The two ping commands share one routine, and
 * switch_follow_up puts connecting and refreshing into the order its flags ask for.
 */
#include "desktop/commands/utility_commands.hpp"

#include <algorithm>
#include <utility>

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"
#include "desktop/commands/command_answer.hpp"
#include "desktop/commands/settings_commands.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/ping_events.hpp"
#include "platform/system/process.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/token.hpp"

namespace commands {
namespace {

// Null when the context has no handles; the rounds are then called with a null handle.
std::shared_ptr<lib::AppHandle> handle_of(const state::Context& ctx) {
  return ctx.handles ? ctx.handles->get() : nullptr;
}

// The key is written even without figures, with null as its value, so the reader finds the same
// members in every snapshot.
void write_usage(json::Writer& out, std::string_view key, const std::optional<measurements::UsageFigures>& usage) {
  out.key(key);
  if (!usage) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("cpu");
  out.f32(usage->cpu);
  json::json_field_u64(out, "memory", usage->memory);
  out.end_object();
}

std::string latency_map_json(const measurements::LatencyMap& table) {
  json::Writer out;
  state::write_ping_table(out, table);
  return out.take();
}

// Shared by ping_node, which passes a list of one id, and ping_all, which passes no list at all.
// No list and an empty list are therefore different requests.
runtime::Task<invoke::Answer> ping(state::Context ctx, std::optional<std::vector<std::string>> ids) {
  // Without the rounds registered: the current table, nothing pinged.
  const auto rounds = measurements::catalogue_rounds(ctx);
  if (!rounds) {
    co_return latency_map_json(ctx.state ? state::ping_results_snapshot(*ctx.state) : measurements::LatencyMap{});
  }
  auto run = rounds->ping_locations(handle_of(ctx), std::move(ids));
  const measurements::LatencyMap table = co_await std::move(run);
  co_return latency_map_json(table);
}

// Milliseconds from the runtime's clock, or 0 when there is no state or runtime to ask.
std::int64_t now_of(const state::Context& ctx) {
  if (!ctx.state || !ctx.state->runtime) return 0;
  return static_cast<std::int64_t>(state::now_ms(*ctx.state->runtime->clock));
}

}  // namespace

// Missing figures become null rather than being left out, so "app", "core" and "open" are present
// in each snapshot.
void write_stats_snapshot(json::Writer& out, const measurements::StatsSample& stats) {
  out.begin_object();
  write_usage(out, "app", stats.app);
  write_usage(out, "core", stats.core);
  out.key("open");
  if (stats.open) {
    out.begin_object();
    json::json_field_u64(out, "tcp", stats.open->tcp);
    json::json_field_u64(out, "udp", stats.open->udp);
    json::json_field_u64(out, "proxy", stats.open->proxy);
    json::json_field_u64(out, "direct", stats.open->direct);
    out.end_object();
  } else {
    out.null();
  }
  json::json_field_u64(out, "geoBytes", stats.geoBytes);
  json::json_field_i64(out, "startedAt", stats.startedAt);
  json::json_field_opt_i64(out, "nextRefreshAt", stats.nextRefreshAt);
  out.end_object();
}

runtime::Task<invoke::Answer> test_dns(state::Context ctx, std::string address, bool direct) {
  // The two uses accept addresses by their own rules, so the flag picks the parser, and a parse
  // failure is answered with that parser's code and no text.
  const auto server = direct ? dns::parse_direct_dns_server(address) : dns::parse_dns_server(address);
  if (!server) co_return error_answer(server.error(), "");
  // A server meant for the tunnel is only checked for its form: querying it from here would
  // measure a path it never takes.
  if (!direct) co_return "null";
  const auto probes = measurements::machine_probes(ctx);
  if (!probes) co_return error_answer(command_error::Code::dns_no_answer, "not available");
  auto query = probes->time_dns_query(*server);
  auto timed = co_await std::move(query);
  if (!timed)
    co_return error_answer(command_error::error_with_message(command_error::Code::dns_no_answer, timed.error().text()));
  // The time is raised to at least 1, so a reply faster than the unit does not read as zero: 0
  // gives "1", while 12 stays "12".
  co_return std::to_string(std::max<std::uint32_t>(*timed, 1));
}

runtime::Task<invoke::Answer> validate_rules(state::Context ctx, std::vector<std::string> entries) {
  // Rules are judged for the engine chosen in the settings; without a state xray is assumed.
  const auto engine = ctx.state ? state::settings_snapshot(*ctx.state).core : settings::EngineKind::xray;
  // The validator takes several lists at once, so the entries are wrapped as the only one.
  std::vector<std::vector<std::string>> lists;
  lists.push_back(std::move(entries));
  auto check = validate_rule_entries(ctx, std::move(lists), engine);
  const std::vector<std::string> invalid = co_await std::move(check);
  // The answer holds the rejected entries, so [] means that the check found nothing wrong.
  json::Writer out;
  out.begin_array();
  for (const auto& entry : invalid) out.string(entry);
  out.end_array();
  co_return out.take();
}

runtime::Task<invoke::Answer> ping_node(state::Context ctx, std::string id) {
  std::vector<std::string> ids;
  ids.push_back(std::move(id));
  auto run = ping(std::move(ctx), std::move(ids));
  co_return co_await std::move(run);
}

runtime::Task<invoke::Answer> ping_all(state::Context ctx) {
  auto run = ping(std::move(ctx), std::nullopt);
  co_return co_await std::move(run);
}

runtime::Task<invoke::Answer> stats_snapshot(state::Context ctx) {
  // Without the probes registered: the times alone.
  const auto probes = measurements::machine_probes(ctx);
  std::function<measurements::StatsSample()> sample;
  if (probes) {
    // The closure holds the probes itself, keeping them alive for as long as the job runs.
    sample = [probes] { return probes->engine_process_stats(); };
  } else {
    // The time is taken here, before the job starts, and serves as the start time when none is
    // recorded: with no started_at and a clock at 5000, 5000 is passed on. The state may be null,
    // in which case the sampler gets a null pointer.
    sample = [app = ctx.state, now = now_of(ctx)] {
      return measurements::figures_without_sampler(app.get(), (app ? app->started_at : std::nullopt).value_or(now));
    };
  }
  auto job = runtime::run_blocking(*ctx.runtime, std::move(sample));
  auto measured = co_await std::move(job);
  // A job that failed is answered as an internal error carrying its text, and no snapshot is
  // written.
  if (!measured)
    co_return error_answer(
        command_error::error_with_message(command_error::Code::internal, std::move(measured).error()));
  json::Writer out;
  write_stats_snapshot(out, *measured);
  co_return out.take();
}

}  // namespace commands

namespace commands {
namespace {

// Takes the context by reference, so the caller must keep it alive until the task has ended;
// switch_follow_up does so with the copy in its own frame. The result is dropped, so a failed
// start does not stop the steps after it.
runtime::Task<void> connect(const state::Context& ctx) {
  if (!ctx.engine) co_return;
  // Not a person's request: the switch asked for it.
  auto start = ctx.engine->start_connection(false);
  (void)co_await std::move(start);
}

}  // namespace

// Does nothing without the rounds registered. The outcome of the refresh is dropped, so a
// connection planned after it is tried even if the download failed.
runtime::Task<void> refresh_active(state::Context ctx) {
  const auto rounds = measurements::catalogue_rounds(ctx);
  if (!rounds) co_return;
  auto refresh = rounds->run_subscription_refresh(handle_of(ctx), std::nullopt, true);
  (void)co_await std::move(refresh);
}

// The refresh takes place in all three cases; the flags decide whether a connection is made and on
// which side of it. Without reconnect, connect_first has no effect.
runtime::Task<void> switch_follow_up(state::Context ctx, bool reconnect, bool connect_first) {
  // Each step is made in a statement of its own: g++ 12 mishandles temporaries inside co_await.
  if (reconnect && connect_first) {
    // The new key's stored locations are usable at once; fresher ones follow.
    auto first = connect(ctx);
    // Awaited to its end before the refresh is made, so the two steps do not overlap.
    co_await std::move(first);
    auto then = refresh_active(ctx);
    co_await std::move(then);
  } else if (reconnect) {
    // Nothing to connect to before the first download.
    auto first = refresh_active(ctx);
    co_await std::move(first);
    auto then = connect(ctx);
    co_await std::move(then);
  } else {
    auto only = refresh_active(ctx);
    co_await std::move(only);
  }
}

}  // namespace commands
