#include "desktop/key_activation.hpp"

#include "desktop/local_file.hpp"
#include "desktop/profile_file.hpp"
#include "desktop/state.hpp"

namespace state {

std::expected<void, commands::CommandError> save_profile_json(AppState& state, store::Store& store, Profile profile) {
  store::remove_local_nodes(profile.nodes);
  if (auto saved = store::save_profile_file(store, state.data_dir / "profile.json", profile); !saved)
    return std::unexpected(commands::error_with_message("io", std::move(saved).error()));
  // The list lock is taken first and held while the profile is replaced, so a concurrent edit of
  // the local configurations never slips between the two.
  auto locals = state.local_configs.lock();
  store::remove_local_nodes(profile.nodes);
  store::extend_with_cloned_nodes(profile.nodes, *locals);
  auto live = state.profile.write();
  if (!live.poisoned()) *live = std::move(profile);
  return {};
}

std::vector<std::string> local_config_ids(AppState& state) {
  std::vector<std::string> ids;
  const auto locals = state.local_configs.lock();
  if (locals.poisoned()) return ids;
  ids.reserve(locals->size());
  for (const Node& node : *locals) ids.push_back(node.id);
  return ids;
}

}  // namespace state
