#pragma once
// The location choice (none: automatic) and the favourites, both stored in the settings.
#include <expected>
#include <optional>
#include <string>

#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/lib.hpp"

namespace storage {
class Store;
}
namespace engine_control {
class Control;
}  // namespace engine_control

namespace state {
struct AppState;
}  // namespace state

namespace catalogue {

// Stores the choice, publishes the settings through `handle` and asks for a tray rebuild. A
// connection coming up or up is restarted (not as a person's request) only when the choice
// changed; from any other status nothing connects. The restart's failure is the answer.
runtime::Task<std::expected<void, command_error::CommandError>> select_location(
    state::AppState& state, storage::Store& store, engine_control::Control& engine, lib::AppHandle& handle,
    const lib::AppHandleCell& cell, std::optional<std::string> id);

}  // namespace catalogue

namespace catalogue {

// Removes the first favourite equal to `id`, or appends `id`, and saves the settings. Blocks;
// callers run it on the blocking pool. Answers the new record, or "internal" / "settings lock",
// or "io" with the writer's text.
std::expected<settings::Settings, command_error::CommandError> toggle_favorite_in_settings(const std::string& id,
                                                                                           state::AppState& state,
                                                                                           storage::Store& store);

// {"id": text or null}; answers null.
runtime::Task<invoke::Answer> select_node(state::Context ctx, std::optional<std::string> id);

// Adds `id` at the end of the favourites or removes it; answers the whole settings record.
runtime::Task<invoke::Answer> toggle_favorite(state::Context ctx, std::string id);

}  // namespace catalogue
