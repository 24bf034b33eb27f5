#include "desktop/catalogue/key_activation.hpp"

#include <algorithm>
#include <utility>

#include "core/base/json/json.hpp"
#include "desktop/catalogue/activation_plan.hpp"
#include "desktop/model/dictated_settings.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/profile_view.hpp"
#include "desktop/state/settings_events.hpp"
#include "desktop/state/settings_save.hpp"
#include "desktop/state/tray_control.hpp"
#include "desktop/storage/local_file.hpp"
#include "desktop/storage/profile_file.hpp"
#include "desktop/storage/store.hpp"

namespace catalogue {

std::expected<void, command_error::CommandError> save_profile_json(state::AppState& state, storage::Store& store,
                                                                   Profile profile) {
  storage::remove_local_nodes(profile.nodes);
  if (auto saved = storage::save_profile_file(store, state.data_dir / "profile.json", profile); !saved)
    return std::unexpected(command_error::error_with_message(command_error::Code::io, std::move(saved).error().message));
  // The list lock is taken first and held while the profile is replaced, so a concurrent edit of
  // the local configurations never slips between the two.
  auto locals = state.local_configs.lock();
  storage::remove_local_nodes(profile.nodes);
  storage::extend_with_cloned_nodes(profile.nodes, *locals);
  auto live = state.profile.write();
  if (!live.poisoned()) *live = std::move(profile);
  return {};
}

std::vector<std::string> local_config_ids(state::AppState& state) {
  std::vector<std::string> ids;
  const auto locals = state.local_configs.lock();
  if (locals.poisoned()) return ids;
  ids.reserve(locals->size());
  for (const Node& node : *locals) ids.push_back(node.id);
  return ids;
}

std::expected<bool, command_error::CommandError> activate_subscription_key(const state::Context& ctx,
                                                                           const std::string& target_url, bool stash) {
  state::AppState& state = *ctx.state;
  storage::Store& store = *ctx.store;
  const settings::Settings before = settings_snapshot(state);
  const std::vector<std::string> local_ids = local_config_ids(state);
  SubscriptionMeta previous_meta;
  {
    const auto live = state.profile.read();
    if (!live.poisoned()) previous_meta = live->meta;
  }

  auto plan = plan_key_activation(state, store, target_url, stash);
  if (!plan) return std::unexpected(std::move(plan).error());
  Profile incoming = plan->target_profile.value_or(Profile{});
  const bool cached = incoming.fetchedAt > 0;
  const bool local_selected = before.selected && std::ranges::find(local_ids, *before.selected) != local_ids.end();

  auto switched = write_settings(state, store, [&](settings::Settings& s) {
    s.subscriptionUrl = target_url;
    if (!local_selected) s.selected = plan->target_selected;
  });
  if (!switched) return std::unexpected(std::move(switched).error());

  // Decided on the stored record itself, so a settings change saved meanwhile is kept; nothing is
  // written when the provider dictates nothing new.
  auto dictated = write_settings_if(state, store, [&](settings::Settings& s) {
    return dictated_settings::apply_dictated_settings(previous_meta, incoming.meta, s);
  });
  if (!dictated) return std::unexpected(std::move(dictated).error());

  if (auto saved = save_profile_json(state, store, std::move(incoming)); !saved)
    return std::unexpected(std::move(saved).error());
  update_registry_entry(state, store, *plan, *ctx.handles);
  {
    // The next download of the new key logs its notes again.
    auto notes = state.subscription_notes.lock();
    if (!notes.poisoned()) notes->reset();
  }
  state::request_tray_refresh(*ctx.handles);
  // Never null: the interface must leave the old key's list even when the new one has nothing.
  state::emit_profile(profile_view_snapshot(state).value_or(state::build_profile_view(Profile{})), *ctx.handles);
  state::publish_settings(settings_snapshot(state), *ctx.handles);
  return cached;
}

}  // namespace catalogue
