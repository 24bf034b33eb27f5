/*
 * Gathers the interface's starting state and writes it as one JSON object. get_snapshot first runs
 * probe_machine on the blocking pool, then copies the settings, profile, pings and other sources
 * into a SnapshotSources. write_ui_snapshot works from those copies alone. A source that cannot be
 * had keeps its default value and is written in its empty form, so the answer has the same
 * top-level keys every time.
 */
#include "desktop/commands/snapshot.hpp"

#include <utility>

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"
#include "core/routing/dns.hpp"
#include "desktop/commands/builtin_commands.hpp"
#include "desktop/commands/utility_commands.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/state/status_feed_cache.hpp"
#include "desktop/storage/store.hpp"
#include "platform/shell/autostart.hpp"

namespace commands {

PingHistory ping_history_snapshot(const state::AppState& state) {
  auto history = state.ping_history.read();
  // The guard lives until the return below has copied the map, so the caller gets a history that
  // no longer depends on the lock.
  if (history.poisoned()) return {};
  return *history;
}

}  // namespace commands

namespace commands {
namespace {

constexpr std::string_view kWhatsNewFile = "whats-new.json";

// A failed ping keeps its place as null: delays of 40, none and 55 are written as 40, null, 55.
void write_delay(json::Writer& out, const std::optional<std::uint32_t>& delay) {
  if (delay)
    out.unsigned_integer(*delay);
  else
    out.null();
}

void write_dns_presets(json::Writer& out) {
  out.begin_array();
  for (const auto& preset : dns::DNS_PRESETS) {
    out.begin_object();
    json::json_field_str(out, "id", preset.id);
    json::json_field_str(out, "name", preset.name);
    json::json_field_str(out, "address", preset.address);
    json::json_field_str(out, "role", preset.direct ? "direct" : "remote");
    out.key("note");
    if (preset.note)
      out.string(*preset.note);
    else
      out.null();
    out.end_object();
  }
  out.end_array();
}

// No handle, no registered updater, a poisoned lock and nothing pending all give none. The info is
// built while the lock is held, so the pending entry cannot change under it.
std::optional<updater::UpdateInfo> pending_update(const lib::AppHandle* handle) {
  const auto updater = handle ? handle->managed<updater::UpdaterState>() : nullptr;
  if (!updater) return std::nullopt;
  auto pending = updater->pending.lock();
  if (pending.poisoned() || !*pending) return std::nullopt;
  return updater::update_info(**pending);
}

}  // namespace

// Does blocking work, so it belongs on the blocking pool and not on the coroutine's thread. Each
// facility is looked up separately, and a missing one leaves only its own facts at their defaults.
MachineFacts probe_machine(const state::Context& ctx) {
  const auto handle = ctx.handles ? ctx.handles->get() : nullptr;
  const auto probes = measurements::machine_probes(ctx);
  const auto system = system_services(ctx);
  const auto calls = handle ? handle->managed<service_client::ServiceCalls>() : nullptr;

  MachineFacts facts;
  // Without the probes registered neither is known: both read false.
  facts.elevated = probes && probes->elevated();
  // Only a process without rights can gain them by a relaunch.
  facts.adminRelaunch = !facts.elevated && probes && probes->token_is_limited();
  if (platform::Autostart* const autostart = system ? system->autostart() : nullptr)
    facts.autostart = autostart->is_enabled().value_or(false);
  if (ctx.state) {
    // With an error code the test reports false where it would otherwise throw. It tells only that
    // the xray executable is present, not that it can run.
    std::error_code ignored;
    facts.coresOk = std::filesystem::exists(engine::xray_exe_path(ctx.state->cores_dir), ignored);
  }
  // The callee gets a bare pointer, null when the service calls are not registered; `calls` keeps
  // the object alive during the query.
  facts.service = query_service_status(calls.get());
  return facts;
}

std::optional<status_feed::WhatsNew> read_current_whats_new(platform::FileOps& files,
                                                            const std::filesystem::path& data_dir) {
  // The file is read afresh on each call. The version must match exactly, so a record from any
  // other version is passed over.
  const auto text = files.read_file(data_dir / kWhatsNewFile);
  if (!text) return std::nullopt;
  auto record = status_feed::read_whats_new(*text);
  // Notes of another version were written before an update that never finished, or long ago.
  if (!record || record->version != app_info::kVersion) return std::nullopt;
  return std::move(*record);
}

std::string write_ui_snapshot(const SnapshotSources& s) {
  json::Writer out;
  out.begin_object();
  out.key("settings");
  settings::write_settings_value(out, s.settings);
  out.key("profile");
  if (s.profile)
    state::serialize_profile_view(out, *s.profile);
  else
    out.null();
  out.key("subscriptions");
  // The summary is already finished JSON text and is inserted as it stands; passing it as a string
  // would quote it.
  out.raw(state::serialize_subscription_summary(s.subscriptions));
  out.key("connection");
  connection_status::serialize_connection_status(out, s.connection);
  out.key("pings");
  state::write_ping_table(out, s.pings);
  json::json_field_string_list(out, "pinging", s.pinging);
  json::json_field_bool(out, "elevated", s.machine.elevated);
  json::json_field_bool(out, "adminRelaunch", s.machine.adminRelaunch);
  json::json_field_bool(out, "autostart", s.machine.autostart);
  json::json_field_bool(out, "coresOk", s.machine.coresOk);
  json::json_field_str(out, "version", app_info::kVersion);
  json::json_field_str(out, "build", app_info::build_id());
  out.key("whatsNew");
  if (s.whatsNew)
    out.raw(status_feed::write_whats_new(*s.whatsNew));
  else
    out.null();
  out.key("update");
  if (s.update)
    updater::write_update_info(out, *s.update);
  else
    out.null();
  out.key("statusFeed");
  state::write_feed_items_json(out, s.statusFeed);
  json::json_field_bool(out, "tv", false);
  out.key("dnsPresets");
  write_dns_presets(out);
  out.key("pingHistory");
  out.begin_object();
  // The history is a map, so the ids come out in sorted order, each with its delays from oldest to
  // newest.
  for (const auto& [id, delays] : s.pingHistory) {
    out.key(id);
    out.begin_array();
    for (const auto& delay : delays) write_delay(out, delay);
    out.end_array();
  }
  out.end_object();
  out.key("service");
  write_service_status(out, s.machine.service);
  out.end_object();
  return out.take();
}

runtime::Task<invoke::Answer> get_snapshot(state::Context ctx) {
  SnapshotSources sources;
  {
    // No lock is held while the probe runs.
    auto probe = runtime::run_blocking(*ctx.runtime, [ctx] { return probe_machine(ctx); });
    // The probe is awaited before any state is copied, so the copies below are not made stale by a
    // slow probe. If it gives no result, the machine facts keep their defaults.
    auto facts = co_await std::move(probe);
    if (facts) sources.machine = *facts;
  }
  const auto handle = ctx.handles ? ctx.handles->get() : nullptr;
  // Each call returns a copy of its own, so the sources may be moments apart: a ping that ends
  // between two calls can show in one and not in the other.
  if (ctx.state) {
    state::AppState& app = *ctx.state;
    sources.settings = state::settings_snapshot(app);
    sources.profile = state::profile_view_snapshot(app);
    sources.subscriptions = state::list_subscriptions(app);
    sources.connection = state::connection_status_snapshot(*app.runtime);
    sources.pings = state::ping_results_snapshot(app);
    sources.pinging = state::pinging_ids(app);
    if (ctx.store) sources.whatsNew = read_current_whats_new(ctx.store->files(), app.data_dir);
  }
  sources.update = pending_update(handle.get());
  if (handle) {
    // The feed depends on the handle and not on the state: without a state the items are still
    // asked for, with a null state and time 0.
    if (const auto cache = state::feed_cache(*handle))
      sources.statusFeed =
          state::current_items(*cache, ctx.state.get(),
                               ctx.state ? static_cast<std::int64_t>(state::now_ms(*ctx.state->runtime->clock)) : 0);
  }
  // Taken apart from the pings above, so the history may already hold a newer delay than the ping
  // table.
  if (ctx.state) sources.pingHistory = commands::ping_history_snapshot(*ctx.state);
  co_return write_ui_snapshot(sources);
}

}  // namespace commands
