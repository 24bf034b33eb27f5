#pragma once
// The command save_settings and the tasks it starts: the tray language refresh, the engine restart
// and the kill-switch re-application.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/settings_events.hpp"

namespace commands {

// Stores the decoded "settings" argument, keeping the stored "subscriptionUrl", "selected" and
// "favorites", and answers {"settings":…,"invalidRules":[…],"reconnected":…}.
// Afterwards it refreshes the tray on a language change, restarts a running connection when the
// engine depends on a changed member, re-applies the kill switch while no connection is up, and
// emits "settings".
runtime::Task<invoke::Answer> save_settings(state::Context ctx, settings::Settings incoming);

// Blocking: list by list in order, the entries the grammar refuses, then, when `geodata` builds
// an index for `cores` and `engine`, the entries naming a category or code that index lacks; each
// as written, an entry written twice reported twice.
std::vector<std::string> collect_invalid_rules(const std::vector<std::vector<std::string>>& lists,
                                               const std::filesystem::path& cores, settings::EngineKind engine,
                                               const state::GeodataSource& geodata);

// collect_invalid_rules with the cores folder and geodata of `ctx`, on the blocking pool; when
// the task fails the answer is empty.
runtime::Task<std::vector<std::string>> validate_rule_entries(state::Context ctx,
                                                              std::vector<std::vector<std::string>> lists,
                                                              settings::EngineKind engine);

// The member "settings" with the record's compact form, inside an object being written.
void write_settings_field(json::Writer& obj, const settings::Settings& record);

// Restarts the connection after a settings change; the connect flow reports the outcome itself.
runtime::Task<void> reconnect_after_save(state::Context ctx);

// Re-applies the kill switch from the stored settings when, under the engine lock, no engine
// session runs and no connection is up.
runtime::Task<void> reapply_kill_switch_after_save(state::Context ctx);

// Main thread: the tray takes the new language and renders the connection status in it.
void refresh_tray_language(std::shared_ptr<lib::AppHandle> handle, std::string language);

}  // namespace commands
