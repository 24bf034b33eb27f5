#pragma once
// The commands over the stored subscription keys: list them, download the active or a new one,
// make another one active, remove one (moving on to its neighbour or clearing the subscription),
// and the small registry and favourite operations only they use.
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/node.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/storage/key_registry.hpp"

namespace storage {
class Store;
}
namespace state {
struct AppState;
}

namespace commands {

// The stored keys as the interface lists them (the active one first when the registry lacks it).
runtime::Task<invoke::Answer> subscriptions(state::Context ctx);

// Makes the stored key `id` active and answers null at once; a refresh of it (and, when a
// subscription location was connected, a reconnect) follows in a task of its own.
// "subscription_not_found" for an unknown id, "subscription_host_not_allowed" for a key off the
// host list; the active key's own id changes nothing.
runtime::Task<invoke::Answer> switch_subscription(state::Context ctx, std::string id);

// Removes the key `id` (none: the active one). Removing the active key stops a connection to one
// of its locations, then moves on to the key that took its place in the list (else the one before
// it) and refreshes that in the background, or, without a usable neighbour, clears the
// subscription. Favourites only the removed key knew are dropped. Answers null.
runtime::Task<invoke::Answer> remove_subscription(state::Context ctx, std::optional<std::string> id);

// Downloads the active key now (pinging after) and answers its profile view.
runtime::Task<invoke::Answer> refresh_subscription(state::Context ctx);
// Checks, downloads and activates `url`, and answers the profile view.
runtime::Task<invoke::Answer> set_subscription(state::Context ctx, std::string url);

}  // namespace commands

namespace commands {

// The entry taken out of the list and the url of the one now in its place, else of the one
// before it; none when the list is now empty.
struct Removal {
  storage::Entry entry;
  std::optional<std::string> neighbour;
};

// Removes the first entry whose key id is `id`; none when no entry has it.
std::optional<Removal> take_profile_by_id(std::vector<storage::Entry>& entries, std::string_view id);

// Adds the id of every node to `ids`.
void collect_node_ids(std::span<const Node> nodes, std::set<std::string>& ids);

// Every location id still known: the local configurations, the profile in memory and every
// stored entry's profile. A poisoned lock leaves its part out.
std::set<std::string> remaining_node_ids(state::AppState& state);

// Drops the favourites that are in `removed` and not in `remaining` (the rest keep their order)
// and stores the settings, writing the file even when nothing was dropped.
std::expected<settings::Settings, command_error::CommandError> prune_favorites(state::AppState& state,
                                                                               storage::Store& store,
                                                                               const std::set<std::string>& removed,
                                                                               const std::set<std::string>& remaining);

}  // namespace commands
