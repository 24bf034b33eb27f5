#pragma once
// Making a stored subscription key the active one, and the two small operations the refresh
// shares with it: storing a profile (file and memory) and listing the local configurations.
#include <expected>
#include <string>
#include <vector>

#include "core/model/profile.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/state/command_context.hpp"

namespace storage {
class Store;
}

namespace state {
struct AppState;
}  // namespace state

namespace catalogue {

// Writes the profile without its local nodes to "profile.json" ("io" with the store's text; memory
// untouched), then puts it in memory followed by the current local configurations. A poisoned
// profile lock leaves memory as it was and still succeeds.
std::expected<void, command_error::CommandError> save_profile_json(state::AppState& state, storage::Store& store,
                                                                   Profile profile);

// The ids of the local configurations in list order; empty when their lock is poisoned.
std::vector<std::string> local_config_ids(state::AppState& state);

// Makes `target_url` the active key: settings, what its provider dictates, the profile parked in
// its entry (or an empty one), the registry, the events. With `stash` the outgoing key's content is
// parked in its entry. The caller holds the subscription lock. Answers whether the key brought a
// profile that was downloaded before (cached).
std::expected<bool, command_error::CommandError> activate_subscription_key(const state::Context& ctx,
                                                                           const std::string& target_url, bool stash);

}  // namespace catalogue
