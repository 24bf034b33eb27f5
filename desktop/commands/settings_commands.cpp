/*
 * Stores changed settings and brings the running program in line with them. save_settings merges
 * the incoming record into the stored one, then compares the result with an earlier snapshot to
 * choose the follow-up work. The rule check is awaited because its findings belong to the answer,
 * while the kill-switch update and the reconnect are spawned and report nothing back. Invalid
 * rules are reported rather than refused, since the settings are already stored by the time they
 * are found.
 */
#include "desktop/commands/settings_commands.hpp"

#include <algorithm>
#include <utility>

#include "core/base/json/members.hpp"
#include "core/checks/engine_diagnostics.hpp"
#include "core/routing/rules.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/model/settings_change.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/settings_save.hpp"
#include "desktop/state/tray_control.hpp"

namespace commands {
namespace {

// A connection that is still being set up counts as up, so its settings changes are handled like
// those of an established one.
bool connection_up(const state::AppState& app) {
  const auto status = state::connection_status_snapshot(*app.runtime).status;
  return status == connection_status::ConnectionState::connecting ||
         status == connection_status::ConnectionState::connected;
}

// The members whose change the service's kill switch must follow while no connection is up.
bool kill_switch_settings_differ(const settings::Settings& a, const settings::Settings& b) {
  return a.killSwitch != b.killSwitch || a.strictKillSwitch != b.strictKillSwitch || a.allowLan != b.allowLan ||
         a.dns.direct != b.dns.direct || a.killSwitchExceptions != b.killSwitchExceptions;
}

}  // namespace

std::vector<std::string> collect_invalid_rules(const std::vector<std::vector<std::string>>& lists,
                                               const std::filesystem::path& cores, settings::EngineKind engine,
                                               const state::GeodataSource& geodata) {
  // May be empty; then only the grammar check below contributes entries.
  const std::optional<rules::GeodataIndex> index = geodata.geodata_index(cores, engine);
  std::vector<std::string> invalid;
  for (const auto& list : lists) {
    // next_invalid_rule_line takes pos by reference to carry on where it stopped, so it has to
    // start at 0 again for each list.
    std::size_t pos = 0;
    while (auto entry = rules::next_invalid_rule_line(list, pos)) invalid.push_back(std::move(*entry));
    // Only entries the parser accepts are looked up, so none is reported twice.
    if (index) {
      auto missing = engine_diagnostics::collect_rules_missing_geo(list, *index);
      std::move(missing.begin(), missing.end(), std::back_inserter(invalid));
    }
  }
  return invalid;
}

runtime::Task<invoke::Answer> save_settings(state::Context ctx, settings::Settings incoming) {
  state::AppState& app = *ctx.state;
  // Taken before the save lock: a change another writer makes meanwhile counts as changed too.
  const settings::Settings old = state::settings_snapshot(app);
  auto stored = state::write_settings(app, *ctx.store, [&incoming](settings::Settings& current) {
    settings::Settings merged = std::move(incoming);
    // Other commands own these three.
    merged.subscriptionUrl = std::move(current.subscriptionUrl);
    merged.selected = std::move(current.selected);
    merged.favorites = std::move(current.favorites);
    // The three kept members were moved out of current before this assignment replaces it; in the
    // reverse order their stored values would be lost.
    current = std::move(merged);
  });
  // A failed write ends the command here, before the tray, the connection or any listener hears of
  // the new settings.
  if (!stored) co_return std::unexpected(serialize_command_error(stored.error()));
  const settings::Settings& merged = *stored;

  const auto handle = ctx.handles->get();
  if (merged.language != old.language) {
    // The tray is updated on the main thread, so the closure takes its own handle and a copy of
    // the language and does not rely on this coroutine's frame.
    if (handle) {
      (void)handle->run_on_main_thread([handle, language = merged.language]() mutable {
        refresh_tray_language(std::move(handle), std::move(language));
      });
    }
    state::request_tray_refresh(*ctx.handles);
  }

  // The order of the two lists is the order of the reported entries: those of customDirect come
  // first.
  std::vector<std::vector<std::string>> custom_rules;
  custom_rules.push_back(merged.route.customDirect);
  custom_rules.push_back(merged.route.customProxy);
  auto validation = validate_rule_entries(ctx, std::move(custom_rules), merged.core);
  std::vector<std::string> invalid = co_await std::move(validation);

  // Read after the rule check has finished, so a connection that ended in the meantime is not
  // restarted. The flag tells that a restart was started, not that it succeeded.
  const bool reconnected = connection_up(app) && settings_change::settings_need_restart(old, merged);
  // A running connection takes a kill-switch change through its restart instead.
  if (kill_switch_settings_differ(old, merged) && !connection_up(app))
    ctx.runtime->spawn(reapply_kill_switch_after_save(ctx));
  if (reconnected) ctx.runtime->spawn(reconnect_after_save(ctx));
  if (handle) (void)state::emit_settings(*handle, merged);

  json::Writer w;
  w.begin_object();
  write_settings_field(w, merged);
  json::json_field_string_list(w, "invalidRules", invalid);
  json::json_field_bool(w, "reconnected", reconnected);
  w.end_object();
  co_return w.take();
}

runtime::Task<std::vector<std::string>> validate_rule_entries(state::Context ctx,
                                                              std::vector<std::vector<std::string>> lists,
                                                              settings::EngineKind engine) {
  // The job owns the lists and its copies of the folder and geodata, as it runs on a pool thread
  // and does not touch ctx there.
  auto job = [cores = ctx.state->cores_dir, lists = std::move(lists), engine, geodata = ctx.geodata] {
    return collect_invalid_rules(lists, cores, engine, *geodata);
  };
  // Each awaited call is made in a statement of its own: g++ 12 mishandles temporaries with
  // destructors inside a co_await expression.
  auto check = runtime::run_blocking(*ctx.runtime, std::move(job));
  auto checked = co_await std::move(check);
  // A failed job becomes an empty list, so a save that is already stored still gets its normal
  // answer.
  if (!checked) co_return std::vector<std::string>{};
  co_return std::move(*checked);
}

void write_settings_field(json::Writer& obj, const settings::Settings& record) {
  obj.key("settings");
  settings::write_settings_value(obj, record);
}

runtime::Task<void> reconnect_after_save(state::Context ctx) {
  // The connect flow publishes its own outcome; nothing waits for this one.
  auto start = ctx.engine->start_connection(false);
  (void)co_await std::move(start);
}

runtime::Task<void> reapply_kill_switch_after_save(state::Context ctx) {
  // The state is tested again under the lock because a connection may have begun since
  // save_settings spawned this task. The guard lives until the coroutine ends, so it is still held
  // while the kill switch is applied.
  auto locking = state::lock_engine(*ctx.state->runtime);
  auto engine = co_await std::move(locking);
  if (!engine->session && !connection_up(*ctx.state)) {
    auto apply = ctx.engine->apply_strict_kill_switch();
    co_await std::move(apply);
  }
}

void refresh_tray_language(std::shared_ptr<lib::AppHandle> handle, std::string language) {
  const auto tray = state::try_tray_control(*handle);
  if (!tray) return;
  // Set before show_status, which renders the status in the language the tray has at that moment.
  tray->set_language(std::move(language));
  if (auto app = state::try_app_state(*handle))
    tray->show_status(*handle, state::connection_status_snapshot(*app->runtime));
}

}  // namespace commands
