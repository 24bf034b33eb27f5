/*
 * Lists, switches and removes stored subscription keys, keeping the registry, the settings and the
 * profile in step. Switching and removing each hold the subscription lock from their first
 * settings snapshot until the work on disk and in memory is done, so two of them never interleave.
 * A registry edit is made on a copy that is saved before it replaces the list in memory, and
 * removal events are sent from fresh snapshots after the saves. Follow-up refreshes run as spawned
 * tasks, started only after the lock is released. The helpers in the second namespace block work
 * out the neighbouring key and which favourites survive.
 */
#include "desktop/commands/key_commands.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/base/json/json.hpp"
#include "core/import/subscription/subscription_url.hpp"
#include "desktop/catalogue/key_activation.hpp"
#include "desktop/commands/command_answer.hpp"
#include "desktop/commands/utility_commands.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/profile_view.hpp"
#include "desktop/state/registry_state.hpp"
#include "desktop/state/settings_events.hpp"
#include "desktop/state/settings_save.hpp"

namespace commands {
namespace {

// An absent id is never among the list, so a missing selection or connection counts as not local.
bool is_among(const std::vector<std::string>& ids, const std::optional<std::string>& id) {
  return id && std::ranges::find(ids, *id) != ids.end();
}

// Takes the entry with key id `id` out of the registry and saves it; the list in memory changes
// only once the file is written. `missing_is_error`: an unknown id answers
// "subscription_not_found"; otherwise the list is saved as it is and no removal is answered.
std::expected<std::optional<commands::Removal>, command_error::CommandError> remove_entry(state::AppState& app,
                                                                                          storage::Store& store,
                                                                                          const std::string& id,
                                                                                          bool missing_is_error) {
  // Read before the registry is locked, so the settings snapshot is not taken under the registry
  // guard.
  const std::optional<std::string> active_url = state::settings_snapshot(app).subscriptionUrl;
  auto held = state::lock_registry(app, store, active_url);
  if (!held) return std::unexpected(std::move(held).error());
  // The guard stays held from this copy to the assignment below, so no change made in between can
  // be overwritten.
  std::vector<storage::Entry> edited = **held;
  std::optional<commands::Removal> removal = commands::take_profile_by_id(edited, id);
  if (!removal && missing_is_error)
    return std::unexpected(command_error::error_with_message(command_error::Code::subscription_not_found, ""));
  if (auto saved = storage::save_subscription_registry(store, app.data_dir, edited); !saved)
    return std::unexpected(
        command_error::error_with_message(command_error::Code::io, std::move(saved).error().message));
  **held = std::move(edited);
  return removal;
}

// Leaves local nodes out, since they do not go away with a key. A poisoned lock gives an empty
// set, and pruning with that drops no favourite.
std::set<std::string> subscription_node_ids(const state::AppState& app) {
  std::set<std::string> ids;
  const auto live = app.profile.read();
  if (live.poisoned()) return ids;
  for (const Node& node : live->nodes)
    if (!node.local) ids.insert(node.id);
  return ids;
}

// Without a key: no link, no profile, and only what points at a local configuration is kept.
std::expected<void, command_error::CommandError> clear_subscription(const state::Context& ctx,
                                                                    const std::vector<std::string>& local_ids) {
  state::AppState& app = *ctx.state;
  // One write makes all three edits, so the link never disappears without its dependants. With
  // local ids {a}, selected b and favourites {a, b}, the selection is reset and the favourites
  // become {a}.
  auto cleared = state::write_settings(app, *ctx.store, [&local_ids](settings::Settings& s) {
    s.subscriptionUrl.reset();
    if (!is_among(local_ids, s.selected)) s.selected.reset();
    std::erase_if(s.favorites, [&local_ids](const std::string& f) { return !is_among(local_ids, f); });
  });
  if (!cleared) return std::unexpected(std::move(cleared).error());
  // Storing an empty profile comes before the events, so the interface hears of the cleared state
  // only after both saves succeeded.
  if (auto saved = catalogue::save_profile_json(app, *ctx.store, Profile{}); !saved)
    return std::unexpected(std::move(saved).error());
  state::publish_settings(state::settings_snapshot(app), *ctx.handles);
  // Null now: the profile has neither locations nor a download.
  state::emit_profile(state::profile_view_snapshot(app), *ctx.handles);
  state::emit_subscriptions(state::list_subscriptions(app), *ctx.handles);
  return {};
}

// Removing a stored key that is not the active one.
std::expected<void, command_error::CommandError> remove_stored_key(const state::Context& ctx, const std::string& id) {
  // Expects the caller to hold the subscription lock and to have ruled out the active key: neither
  // the connection nor the profile in memory is touched here.
  state::AppState& app = *ctx.state;
  // Passing true turns an unknown id into an error, which is why the inner optional can be
  // dereferenced below without a check.
  auto removed = remove_entry(app, *ctx.store, id, true);
  if (!removed) return std::unexpected(std::move(removed).error());
  std::set<std::string> removed_ids;
  if ((*removed)->entry.profile) commands::collect_node_ids((*removed)->entry.profile->nodes, removed_ids);
  // The remaining ids are gathered after the entry has left the registry. Gathered earlier, they
  // would still contain its own locations and nothing would be pruned.
  if (auto pruned = commands::prune_favorites(app, *ctx.store, removed_ids, commands::remaining_node_ids(app)); !pruned)
    return std::unexpected(std::move(pruned).error());
  state::publish_settings(state::settings_snapshot(app), *ctx.handles);
  state::emit_subscriptions(state::list_subscriptions(app), *ctx.handles);
  return {};
}

}  // namespace

// Does not take the subscription lock, so listing does not queue behind a switch or removal that
// is suspended.
runtime::Task<invoke::Answer> subscriptions(state::Context ctx) {
  co_return state::serialize_subscription_summary(state::list_subscriptions(*ctx.state));
}

runtime::Task<invoke::Answer> switch_subscription(state::Context ctx, std::string id) {
  state::AppState& app = *ctx.state;
  auto locking = app.subscription_lock->lock();
  auto held = co_await std::move(locking);
  // Taken once the lock is held, so it reflects whatever an earlier switch or removal stored.
  const settings::Settings before = state::settings_snapshot(app);
  std::optional<std::string> target;
  // The active key is matched from the settings first, because the registry may lack it. The
  // registry guard lives only in the else block and the url is copied out, so activation runs
  // without that guard.
  if (before.subscriptionUrl && storage::subscription_key_id(*before.subscriptionUrl) == id) {
    target = before.subscriptionUrl;
  } else {
    const auto entries = app.registry.lock();
    if (!entries.poisoned()) {
      auto found = std::ranges::find_if(
          *entries, [&id](const storage::Entry& e) { return storage::subscription_key_id(e.url) == id; });
      if (found != entries->end()) target = found->url;
    }
  }
  if (!target)
    co_return error_answer(command_error::error_with_message(command_error::Code::subscription_not_found, ""));
  // Choosing the active key ends here, before the host check, with no save, event or refresh.
  if (target == before.subscriptionUrl) co_return "null";
  if (!subscription::subscription_host_allowed(*target))
    co_return error_answer(command_error::error_with_message(command_error::Code::subscription_host_not_allowed, ""));
  // Judged by the selection from before the switch: a connection to a local configuration does not
  // depend on the key and needs no restart.
  const bool local_selected = is_among(catalogue::local_config_ids(app), before.selected);
  auto activated = catalogue::activate_subscription_key(ctx, *target, true);
  if (!activated) co_return error_answer(activated.error());
  state::log_app_line(*app.runtime, "Подписка: выбран другой ключ");
  using enum connection_status::ConnectionState;
  const connection_status::ConnectionState status = state::connection_status_snapshot(*app.runtime).status;
  // Connected or connecting to a subscription location gives true; a local selection, or any other
  // state, gives false and leaves only the refresh.
  const bool reconnect = (status == connecting || status == connected) && !local_selected;
  {
    // The follow-up's refresh takes the lock itself.
    auto released = std::move(held);
  }
  ctx.runtime->spawn(commands::switch_follow_up(ctx, reconnect, *activated));
  co_return "null";
}

runtime::Task<invoke::Answer> remove_subscription(state::Context ctx, std::optional<std::string> id) {
  state::AppState& app = *ctx.state;
  auto locking = app.subscription_lock->lock();
  auto held = co_await std::move(locking);
  const settings::Settings before = state::settings_snapshot(app);
  std::optional<std::string> active_id;
  if (before.subscriptionUrl) active_id = storage::subscription_key_id(*before.subscriptionUrl);
  // No id means the active key. When no key is active either, this is still true, target_id stays
  // empty and the call goes straight on to clearing.
  const bool removes_active = !id || (active_id && *id == *active_id);

  if (!removes_active) {
    if (auto removed = remove_stored_key(ctx, *id); !removed) co_return error_answer(removed.error());
    co_return "null";
  }

  // Collected while the profile in memory still belongs to the key being removed; the pruning
  // after the next activation needs these ids.
  const std::set<std::string> active_ids = subscription_node_ids(app);
  const std::optional<std::string> target_id = id ? id : active_id;
  std::optional<commands::Removal> removal;
  if (target_id) {
    // False, because the active key may be absent from the registry. There is then no removal and
    // no neighbour, and the subscription is cleared.
    auto removed = remove_entry(app, *ctx.store, *target_id, false);
    if (!removed) co_return error_answer(removed.error());
    removal = std::move(*removed);
  }

  const std::vector<std::string> local_ids = catalogue::local_config_ids(app);
  // A local configuration does not depend on the key; anything else may be one of its locations.
  if (!is_among(local_ids, state::connection_status_snapshot(*app.runtime).nodeId) && ctx.engine) {
    // Reached only after the registry is saved, so a failed save leaves the connection running. A
    // status without a node id counts as not local and is stopped too.
    auto stopping = ctx.engine->stop_connection();
    co_await std::move(stopping);
  }
  // Done ahead of the branch, so it applies whether a neighbour takes over or the subscription is
  // cleared.
  state::clear_pending_sealed_url(app);

  // A neighbour whose host is not allowed counts as none: the subscription is cleared, while that
  // neighbour's entry stays in the registry.
  if (removal && removal->neighbour && subscription::subscription_host_allowed(*removal->neighbour)) {
    auto activated = catalogue::activate_subscription_key(ctx, *removal->neighbour, false);
    if (!activated) co_return error_answer(activated.error());
    // Runs after activation so that the remaining ids are read with the next key in place; a
    // location both keys share stays a favourite.
    if (auto pruned = commands::prune_favorites(app, *ctx.store, active_ids, commands::remaining_node_ids(app));
        !pruned)
      co_return error_answer(pruned.error());
    state::publish_settings(state::settings_snapshot(app), *ctx.handles);
    state::log_app_line(*app.runtime, "Подписка: ключ удалён, выбран следующий");
    {
      // The refresh takes the lock itself.
      auto released = std::move(held);
    }
    ctx.runtime->spawn(commands::refresh_active(ctx));
    co_return "null";
  }

  // No pruning is needed on this path, as clearing keeps only the favourites that are local
  // configurations.
  if (auto cleared = clear_subscription(ctx, local_ids); !cleared) co_return error_answer(cleared.error());
  co_return "null";
}

}  // namespace commands

namespace commands {

std::optional<Removal> take_profile_by_id(std::vector<storage::Entry>& entries, std::string_view id) {
  auto found = std::ranges::find_if(
      entries, [id](const storage::Entry& e) { return storage::subscription_key_id(e.url) == id; });
  if (found == entries.end()) return std::nullopt;
  // The index is kept because erasing invalidates the iterator. From [A, B, C], removing B leaves
  // index 1 pointing at C; removing C leaves index 2 past the end, so the last entry, B, is the
  // neighbour.
  const auto position = static_cast<std::size_t>(found - entries.begin());
  Removal removal{.entry = std::move(*found), .neighbour = std::nullopt};
  entries.erase(found);
  if (position < entries.size())
    removal.neighbour = entries[position].url;
  else if (!entries.empty())
    removal.neighbour = entries.back().url;
  return removal;
}

void collect_node_ids(std::span<const Node> nodes, std::set<std::string>& ids) {
  for (const Node& node : nodes) ids.insert(node.id);
}

// Takes the profile and registry locks itself, one after the other: the inner block releases the
// first before the second is taken, so the two are never held together.
std::set<std::string> remaining_node_ids(state::AppState& state) {
  std::set<std::string> ids;
  for (std::string& id : catalogue::local_config_ids(state)) ids.insert(std::move(id));
  {
    const auto live = state.profile.read();
    if (!live.poisoned()) collect_node_ids(live->nodes, ids);
  }
  const auto entries = state.registry.lock();
  if (!entries.poisoned())
    for (const storage::Entry& entry : *entries)
      if (entry.profile) collect_node_ids(entry.profile->nodes, ids);
  return ids;
}

std::expected<settings::Settings, command_error::CommandError> prune_favorites(state::AppState& state,
                                                                               storage::Store& store,
                                                                               const std::set<std::string>& removed,
                                                                               const std::set<std::string>& remaining) {
  // Both conditions must hold. With favourites {x, y, z}, removed {x, y} and remaining {y}, only x
  // is dropped; z stays although no known source lists it.
  return state::write_settings(state, store, [&](settings::Settings& s) {
    std::erase_if(s.favorites, [&](const std::string& id) { return removed.contains(id) && !remaining.contains(id); });
  });
}

}  // namespace commands
