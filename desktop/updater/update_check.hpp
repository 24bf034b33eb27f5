#pragma once
// The signed update check: probes of the built-in manifest URLs, a signed fetch of every
// candidate, the tests a manifest must pass before the updater plug-in may see it, the
// anti-rollback floor, the notices in the log, and the announcement of a found update. Also the
// periodic check and the command check_update.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/updater/update_net.hpp"
#include "desktop/updater/updater_state.hpp"

namespace engine_control {
class Control;
}  // namespace engine_control
namespace state {
struct AppState;
struct RuntimeState;
}  // namespace state

namespace updater {

inline constexpr std::string_view kRouteDirect = "напрямую";
inline constexpr std::string_view kRouteTunnel = "через туннель";
// The sound identifier of an update (lib::kSoundUpdate).
inline constexpr int kUpdateSound = 2;

std::string_view route_label(const Route& route);

// What the updater works with; each member lives as long as the program. The engine is never
// null: before the connection lifecycle exists, engine::unavailable_control.
struct UpdaterEnv {
  std::shared_ptr<lib::AppHandle> app;
  std::shared_ptr<state::AppState> state;
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<UpdaterState> updater;
  std::shared_ptr<UpdaterServices> services;
  std::shared_ptr<engine_control::Control> engine;
};

// From a command's context: the cell's handle with its managed UpdaterState and UpdaterServices;
// none when one of them, the state or the runtime is missing.
std::optional<UpdaterEnv> updater_env(const state::Context& ctx);

// True when the services carry a key that is not blank.
bool updater_enabled(const UpdaterServices& services);

// Stores `value` under `key` and logs `text` (source "app") unless `quiet` is set and the key
// already held exactly this value. A poisoned lock logs without storing.
void set_notice(UpdaterState& updater, state::RuntimeState& runtime, bool quiet, const std::string& key,
                std::string value, std::string text);
// Forgets the key without logging.
void clear_notice(UpdaterState& updater, const std::string& key);

// "update-floor" in the data folder, and its trimmed text; none when missing, unreadable or blank.
std::filesystem::path update_floor_path(const std::filesystem::path& data_dir);
std::optional<std::string> read_update_floor(const std::filesystem::path& data_dir);

// Announces the found update (or none): notice, notification and sound once per version,
// "update-available", then `pending`. Answers the update as the interface sees it.
std::optional<UpdateInfo> notify_update_available(const UpdaterEnv& env, std::optional<PendingUpdate> update,
                                                  bool quiet);

// Runs before the installer starts: hides window "main" (posted to the main thread, where window
// work happens) and removes the boot-pending marker.
void before_exit_hook(lib::AppHandle& app);

using CheckResult = std::expected<std::optional<UpdateInfo>, command_error::CommandError>;

// The check; `cdn_only` leaves the provider's manifest URL out, `quiet` keeps notices whose value
// did not change out of the log.
runtime::Task<CheckResult> check_for_update(UpdaterEnv env, bool cdn_only, bool quiet);

// The background task: first pass after 45 s, then every 300 s; the provider's URL at most once
// per 21,600 s; while notices are held back a pass is skipped. Runs until the runtime stops.
runtime::Task<void> periodic_update_check(UpdaterEnv env);

}  // namespace updater

namespace updater {

// The command check_update: the update as the interface sees it, or null.
runtime::Task<invoke::Answer> check_update(state::Context ctx);

}  // namespace updater
