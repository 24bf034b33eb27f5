#pragma once
// Saving the settings of the running program: the stored record and "settings.json" change
// together, one writer at a time.
#include <expected>
#include <functional>
#include <optional>

#include "desktop/model/command_error.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/store.hpp"

namespace state {

// Forgets the pending sealed link; a poisoned lock leaves it as it is.
void clear_pending_sealed_url(AppState& state);

// The one way the settings are saved: under the settings save lock, `edit` turns a copy of the
// stored record into the new one, which is written to "settings.json" in the data folder with
// the pending sealed link and only then replaces the stored record. Answers the record now
// stored, or the command error: "internal" / "settings lock" when the settings lock is poisoned
// (before the write: nothing is written; after it: the file is written, memory keeps the old
// record), "io" with the writer's text when the file cannot be written (memory unchanged).
std::expected<settings::Settings, command_error::CommandError> write_settings(
    AppState& state, storage::Store& store, const std::function<void(settings::Settings&)>& edit);

// The same with an edit that answers whether it changed anything: when it did not, nothing is
// written and the answer is none. Lets an edit decided on the stored record (what a provider
// dictates) apply to that record rather than to an older copy.
std::expected<std::optional<settings::Settings>, command_error::CommandError> write_settings_if(
    AppState& state, storage::Store& store, const std::function<bool(settings::Settings&)>& edit);

}  // namespace state
